#include "server/address_quota.h"

#include <algorithm>
#include <utility>

namespace tarvo {

AddressQuota::Place::Place(AddressQuota* quota, std::string address, Kind kind, std::size_t rank)
    : quota_(quota), address_(std::move(address)), kind_(kind), rank_(rank) {}

AddressQuota::Place::Place(Place&& other) noexcept
    : quota_(std::exchange(other.quota_, nullptr)),
      address_(std::move(other.address_)),
      kind_(other.kind_),
      rank_(other.rank_) {}

AddressQuota::Place& AddressQuota::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (quota_) quota_->Release(address_, kind_);
    quota_ = std::exchange(other.quota_, nullptr);
    address_ = std::move(other.address_);
    kind_ = other.kind_;
    rank_ = other.rank_;
  }
  return *this;
}

AddressQuota::Place::~Place() {
  if (quota_) quota_->Release(address_, kind_);
}

std::size_t& AddressQuota::Of(Counts& counts, Kind kind) {
  return kind == Kind::kConnection ? counts.connections : counts.associations;
}

AddressQuota::Place AddressQuota::TakeConnection(const std::string& address) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::size_t rank = ++counts_[address].connections;
  return Place(this, address, Kind::kConnection, rank);
}

std::optional<AddressQuota::Place> AddressQuota::TakeAssociation(const std::string& address,
                                                                 std::size_t limit) {
  std::lock_guard<std::mutex> hold(lock_);
  Counts& counts = counts_[address];
  if (limit != 0 && counts.associations >= limit) return std::nullopt;
  const std::size_t rank = ++counts.associations;
  return Place(this, address, Kind::kAssociation, rank);
}

std::size_t AddressQuota::Held(const std::string& address, Kind kind) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = counts_.find(address);
  if (found == counts_.end()) return 0;
  Counts counts = found->second;
  return Of(counts, kind);
}

void AddressQuota::Release(const std::string& address, Kind kind) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = counts_.find(address);
  if (found == counts_.end()) return;
  std::size_t& count = Of(found->second, kind);
  if (count > 0) --count;
  // An address that holds nothing leaves the table, so that it cannot grow with every peer.
  if (found->second.connections == 0 && found->second.associations == 0) counts_.erase(found);
}

std::size_t AssociationLimit(int setting, std::size_t descriptor_limit) {
  constexpr std::size_t kDescriptorsPerAssociation = 4;
  // Half the descriptors, shared by associations (each its own) and the connections beside
  // them (one each, as many as the associations).
  const std::size_t share =
      std::max<std::size_t>(1, descriptor_limit / 2 / (kDescriptorsPerAssociation + 1));
  return setting > 0 ? std::min(static_cast<std::size_t>(setting), share) : share;
}

AddressQuota& PeerQuota() {
  static auto* quota = new AddressQuota;
  return *quota;
}

}  // namespace tarvo
