/*
 * Carries JSON batches to nftables over one library context that lives as long as the session.
 * Listing and changing both go through run(), which turns the library's return code and error
 * buffer into a result. A context that could not be created shows up there, on each call, and not
 * in the constructor.
 */
#include "ostrevane_winshim/nft.h"

#include <nftables/libnftables.h>

namespace ostrevane_winshim::nft {

Session::Session() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
  if (ctx_ != nullptr) {
    nft_ctx_output_set_flags(ctx_, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
    // Keeps output and errors in the context, where run() reads them; otherwise they would go to
    // stdout and stderr.
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
}

Session::~Session() {
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

common::Result<std::string, std::string> Session::run(const std::string& json) {
  if (ctx_ == nullptr) return std::unexpected(std::string("nftables is unavailable"));
  // With JSON output set, the library reads the buffer as JSON.
  if (nft_run_cmd_from_buffer(ctx_, json.c_str()) != 0) {
    std::string message = nft_ctx_get_error_buffer(ctx_);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return std::unexpected(message.empty() ? std::string("nftables refused the change") : message);
  }
  return std::string(nft_ctx_get_output_buffer(ctx_));
}

common::Result<nlohmann::json, std::string> Session::ruleset() {
  auto out = run(R"({"nftables":[{"list":{"ruleset":null}}]})");
  if (!out) return std::unexpected(out.error());
  // Parsing without exceptions: malformed text gives a discarded value, which becomes an error
  // result below.
  auto parsed = nlohmann::json::parse(*out, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("nftables") || !parsed["nftables"].is_array()) {
    return std::unexpected(std::string("nftables listed an unreadable ruleset"));
  }
  nlohmann::json objects = nlohmann::json::array();
  for (auto& object : parsed["nftables"]) {
    if (!object.contains("metainfo")) objects.push_back(std::move(object));
  }
  return objects;
}

common::Result<void, std::string> Session::apply(const nlohmann::json& commands) {
  auto out = run(nlohmann::json{{"nftables", commands}}.dump());
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace ostrevane_winshim::nft
