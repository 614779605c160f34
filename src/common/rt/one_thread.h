// Whether an io_context was made for one thread (concurrency hint 1): its handlers never run at
// once, so it serialises like a strand, and what it runs can be handed on without a post each.
#pragma once

namespace boost::asio {
class io_context;
}

namespace common::rt::deadline_detail {

bool runs_on_one_thread(boost::asio::io_context& context);

}  // namespace common::rt::deadline_detail
