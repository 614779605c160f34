// nftables through libnftables, in this process and this network namespace: a JSON batch in
// (applied as one transaction: all of it or nothing), the ruleset as JSON out. No command text
// is ever built, so no name or comment can become a command.
//
//   nft::Session nft;
//   auto rules = nft.ruleset();                                       // {"nftables": [...]}
//   if (auto ok = nft.apply({{"add", {{"table", {{"family", "inet"}, {"name", "t"}}}}}}); !ok) ...
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

struct nft_ctx;

namespace ostrevane_winshim::nft {

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The objects of the ruleset (each {"table": ...}, {"chain": ...}, {"rule": ...}), with handles.
  common::Result<nlohmann::json, std::string> ruleset();
  // The commands as one batch; nftables' own message on failure.
  common::Result<void, std::string> apply(const nlohmann::json& commands);

 private:
  common::Result<std::string, std::string> run(const std::string& json);
  nft_ctx* ctx_;
};

}  // namespace ostrevane_winshim::nft
