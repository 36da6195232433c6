// How many connections and associations each peer address holds, so that one address cannot
// take every thread and descriptor of the server and lock the others out.
//
// Threads: any; the counts are kept under one lock. A place is released by its destructor, on
// whatever thread it ends.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tarvo {

class AddressQuota {
 public:
  enum class Kind { kConnection, kAssociation };

  // One connection or association counted for an address while the place lives.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    ~Place();
    // How many of its kind the address holds, this one included, when it was taken.
    std::size_t rank() const { return rank_; }

   private:
    friend class AddressQuota;
    Place(AddressQuota* quota, std::string address, Kind kind, std::size_t rank);
    AddressQuota* quota_;
    std::string address_;
    Kind kind_;
    std::size_t rank_;
  };

  // Counts one more connection from `address`.
  Place TakeConnection(const std::string& address);
  // Counts one more association from `address` when it holds fewer than `limit` (0: no
  // limit); nothing when it holds that many already.
  std::optional<Place> TakeAssociation(const std::string& address, std::size_t limit);
  // What `address` holds now.
  std::size_t Held(const std::string& address, Kind kind) const;

 private:
  struct Counts {
    std::size_t connections = 0;
    std::size_t associations = 0;
  };
  static std::size_t& Of(Counts& counts, Kind kind);
  void Release(const std::string& address, Kind kind);

  mutable std::mutex lock_;
  std::map<std::string, Counts> counts_;
};

// The process-wide counts of the server's accept loop and its associations.
AddressQuota& PeerQuota();

// The associations one address may hold at once: `setting` (MaxAssociationsPerAddress; 0 sets
// no number), and never so many that the address could take more than half of
// `descriptor_limit`, so that other addresses keep room. An association costs up to four
// descriptors (its connection, a database connection, files), and the address may hold as many
// connections again that have not yet been refused.
[[nodiscard]] std::size_t AssociationLimit(int setting, std::size_t descriptor_limit);

// A connection from an address that holds more than this many times its association limit is
// closed at once: a peer that opens so many without ending them is not waiting for answers.
inline constexpr std::size_t kConnectionsPerAssociationLimit = 2;

}  // namespace tarvo
