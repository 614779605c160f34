/*
 * Turns the home inventory and a fresh adapter listing into the addresses multicast DNS sends
 * from. discover matches the two views by adapter name and yields a table only when the eligible
 * matches agree. scope_of looks one selection up in a new table, while cached_scope keeps the
 * table in a SetupCache beside the inventory it was built from and needs the home-setup lock held
 * by its caller. current_scope wraps that in a callable that takes the lock itself, on a blocking
 * worker when it has a runtime.
 */
#include "mesh_vpn/home_setup/mdns_scope.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "mesh_vpn/home_setup/detection.h"
#include "mesh_vpn/home_setup/setup_cache.h"
#include "mesh_vpn/home_setup/snapshot.h"

namespace mesh_vpn::home_setup::mdns_scope {

namespace net = platform::network_interfaces;

namespace {

HomeSetupError changed() { return HomeSetupError(HomeSetupError::Kind::NetworksChanged); }

// The four-iterator equal compares lengths too, so a 6-byte selection does not match an adapter
// without a hardware address. A selection of another form matches only an adapter that has none.
bool same_identity(const config::HomeInterfaceSelection& selection, const net::Adapter& adapter) {
  if (const auto* hardware = std::get_if<config::HardwareInterface>(&selection.form)) {
    return std::equal(hardware->hardware_address.begin(), hardware->hardware_address.end(),
                      adapter.hardware_address.begin(), adapter.hardware_address.end());
  }
  return adapter.hardware_address.empty();
}

// A link-scope IPv6 address: the kernel gives those, and only those, a scope id (the interface
// index).
bool link_scope(const net::AddressBytes& a) {
  // The mask keeps the top two bits of the second byte, which gives fe80::/10: for febf, 0xbf &
  // 0xc0 is 0x80 and passes; for fec0 it is 0xc0 and does not.
  return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

HomeMdnsScope scope_for(const HomeInterfaceRecord& record, const net::Adapter& adapter) {
  HomeMdnsScope scope;
  for (const auto& address : record.addresses) {
    if (address.is_v4()) {
      scope.ipv4 = address.to_v4().to_bytes();
      break;
    }
  }
  // Index 0 names no interface, so it cannot serve as a scope id; ipv6 is then left unassigned.
  if (adapter.index != 0) {
    for (const auto& a : adapter.addresses) {
      if (!link_scope(a.address)) continue;
      scope.ipv6 = HomeMdnsScope::Ipv6{.address = a.address.bytes, .flow_label = 0, .scope_id = adapter.index, .port = 0};
      break;
    }
  }
  return scope;
}

}  // namespace

common::Result<ScopeTable, HomeSetupError> discover(const std::vector<HomeInterfaceRecord>& interfaces,
                                                    const std::vector<net::Adapter>& adapters) {
  ScopeTable table;
  for (const auto& adapter : adapters) {
    auto found = find_interface(interfaces, adapter.name);
    if (!found || !(*found)->eligible) continue;
    const HomeInterfaceRecord& record = **found;
    // Identity is compared before addresses, so a replaced adapter gives IdentityChanged even if
    // its networks differ as well.
    if (!same_identity(record.selection, adapter)) return std::unexpected(HomeSetupError(HomeSetupError::Kind::IdentityChanged));
    auto collected = collect_interface_addresses(adapter);
    if (!collected) return std::unexpected(std::move(collected.error()));
    if (collected->first != record.connected_networks || collected->second != record.addresses) return std::unexpected(changed());
    if (!adapter.up) return std::unexpected(changed());
    table.insert_or_assign(adapter.name, scope_for(record, adapter));
  }
  return table;
}

common::Result<HomeMdnsScope, std::string> scope_of(const HomeNetworkInventory& inventory,
                                                    const std::vector<net::Adapter>& adapters,
                                                    const config::HomeInterfaceSelection& selection) {
  const auto absent = [] { return std::unexpected(HomeSetupError(HomeSetupError::Kind::SelectedAbsent).text()); };
  auto record = find_interface(inventory.interfaces, selection.name());
  if (!record || !(*record)->eligible || !((*record)->selection == selection)) return absent();
  auto table = discover(inventory.interfaces, adapters);
  if (!table) return std::unexpected(table.error().text());
  auto it = table->find(selection.name());
  // discover succeeds when an eligible interface is missing from the adapters, so this lookup can
  // still fail.
  if (it == table->end()) return absent();
  return it->second;
}

common::Result<HomeMdnsScope, HomeSetupError> cached_scope(net::InterfaceLister& lister, const config::HostHomePolicy& policy,
                                                           SetupCache& cache) {
  auto inventory = cached_inventory_locked(lister, cache);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  if (auto ok = check_home_connection(policy, (*inventory)->interfaces); !ok) return std::unexpected(std::move(ok.error()));
  if (!cache.watch)
    return std::unexpected(
        HomeSetupError(HomeSetupError::Kind::InventoryFailed, "Home multicast DNS requires interface change notifications"));
  // Must be read after cached_inventory_locked, which drops the scopes on a change; a pointer
  // taken earlier could describe the previous inventory.
  auto scopes = cache.scopes;
  if (!scopes) {
    auto adapters = lister.list_adapters();
    if (!adapters) return std::unexpected(HomeSetupError(HomeSetupError::Kind::InventoryFailed, adapters.error().full_text()));
    // This listing may be much later than the inventory. discover's comparison catches a change in
    // between, and the early return leaves cache.scopes empty, so the next call tries again.
    auto table = discover((*inventory)->interfaces, *adapters);
    if (!table) return std::unexpected(std::move(table.error()));
    scopes = std::make_shared<const ScopeTable>(std::move(*table));
    cache.scopes = scopes;
  }
  auto it = scopes->find(policy.selected_interface.name());
  if (it == scopes->end()) return std::unexpected(HomeSetupError(HomeSetupError::Kind::SelectedAbsent));
  return it->second;
}

userspace_gateway::home_mdns::ScopeSource current_scope(common::rt::Runtime* runtime, std::shared_ptr<net::InterfaceLister> lister,
                                                        config::HostHomePolicy policy, std::shared_ptr<SetupCache> cache) {
  if (!cache) cache = process_cache();
  // The captures live in the returned callable, not in the coroutine frame, so the callable must
  // exist until the awaitable it gave has started running.
  return [runtime, lister = std::move(lister), policy = std::move(policy),
          cache = std::move(cache)]() -> boost::asio::awaitable<common::Result<HomeMdnsScope, std::string>> {
    using Looked = common::Result<HomeMdnsScope, HomeSetupError>;
    // The job holds its own copies, so lister and cache outlive an awaiting coroutine that is
    // destroyed while the worker runs.
    auto look = [lister, policy, cache]() -> Looked {
      return under_setup_lock<HomeMdnsScope>([&] { return cached_scope(*lister, policy, *cache); });
    };
    if (!runtime) {
      auto looked = look();
      if (!looked) co_return std::unexpected(looked.error().text());
      co_return *looked;
    }
    auto job = runtime->spawn_blocking(look);
    auto done = co_await std::move(job);
    if (!done) co_return std::unexpected(inventory_worker_failed("was cancelled before it ran").text());
    if (!*done) co_return std::unexpected(done->error().text());
    co_return **done;
  };
}

}  // namespace mesh_vpn::home_setup::mdns_scope
