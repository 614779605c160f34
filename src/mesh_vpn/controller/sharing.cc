#include "mesh_vpn/controller/sharing.h"

namespace mesh_vpn::controller::sharing {

std::shared_ptr<HomeSharingService> HomeSharingService::create(ChangeCallback on_change) {
  return std::make_shared<HomeSharingService>(std::move(on_change));
}

HomeSharingService::HomeSharingService(ChangeCallback on_change)
    : on_change_(std::move(on_change)) {
  {
    std::lock_guard lock(mutex_);
    publish_locked();
  }
  changed();
}

void HomeSharingService::set_visibility(config::SharingVisibility visibility) {
  bool hidden = visibility == config::SharingVisibility::Hidden;
  {
    // Compare, store and publish under one lock, so that racing changes publish the value that
    // the watch ends up holding.
    std::lock_guard lock(mutex_);
    if (hidden_.snapshot().first == hidden) return;
    hidden_.store(hidden);
    publish_locked();
  }
  changed();
}

config::SharingVisibility HomeSharingService::visibility() const {
  return hidden_.snapshot().first ? config::SharingVisibility::Hidden : config::SharingVisibility::Visible;
}

void HomeSharingService::refresh() {
  {
    std::lock_guard lock(mutex_);
    publish_locked();
  }
  changed();
}

std::shared_ptr<const SharingSnapshot> HomeSharingService::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

boost::asio::awaitable<void> HomeSharingService::run(std::shared_ptr<HomeSharingService> service) {
  co_await service->closed_.cancelled();
}

void HomeSharingService::publish_locked() {
  auto next = std::make_shared<SharingSnapshot>();
  next->revision = snapshot_ ? snapshot_->revision + 1 : 1;
  next->hidden = hidden_.snapshot().first;
  next->status = idle_status_;
  snapshot_ = std::move(next);
}

void HomeSharingService::changed() const {
  if (on_change_) on_change_();
}

}  // namespace mesh_vpn::controller::sharing
