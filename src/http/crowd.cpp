/*
 * Decides which connections may stay once a room is full. join() admits a newcomer and returns the
 * closers of those that must go, for the caller to run outside the lock; heard(), handshake() and
 * vouch() update what later choices rest on, and leave() takes a member out. Vouching also
 * remembers the address, which lets its later connections into the phones' room. One mutex guards
 * the members, the known addresses and the phone count.
 */
#include "http/crowd.h"

#include <algorithm>

namespace http {

Crowd::Crowd(Limits limits, Checks checks) : limits_(limits), checks_(std::move(checks)) {}

std::pair<std::uint64_t, std::vector<Crowd::Closer>> Crowd::join(const Address& address,
                                                                 Closer close) {
  const auto now = Clock::now();
  // Asked before the lock is taken, so a slow check does not hold up the other calls.
  const bool refused = checks_.refused && checks_.refused(address);
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++last_id_;
  Member member{.address = address, .heard = now, .close = std::move(close)};
  if (refused) {
    member.room = Room::Refused;
  } else if (phones_ < limits_.phones && known(address, now)) {
    member.room = Room::Phones;
    ++phones_;
    members_.emplace(id, std::move(member));
    return {id, {}};
  }

  // Its room's members, those of its own address, and each address's count.
  std::vector<Members::iterator> room, own;
  std::map<Address, std::size_t> counts;
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->second.room != member.room) continue;
    room.push_back(it);
    ++counts[it->second.address];
    if (it->second.address == address) own.push_back(it);
  }
  auto victim = members_.end();
  bool full = false;
  if (member.room == Room::Refused) {
    // One room for all of them, chosen among as one address's.
    full = room.size() >= limits_.refused;
    if (full) victim = choose(room);
  } else if (own.size() >= limits_.per_address) {
    // An address at its own limit displaces one of its own members, not someone else's.
    full = true;
    victim = choose(own);
  } else if (room.size() >= limits_.total) {
    full = true;
    std::size_t most = 0;
    for (const auto& [from, count] : counts)
      most = std::max(most, count);
    // The place is taken from the addresses that hold the most. With A holding 6 and B 4 in a full
    // room, a newcomer from B displaces one of A's, while one from A is turned away.
    if (own.size() < most) {
      std::vector<Members::iterator> candidates;
      for (auto it : room)
        if (counts[it->second.address] == most) candidates.push_back(it);
      victim = choose(candidates);
    }
  }
  std::vector<Closer> displaced;
  if (full && victim == members_.end()) {
    // No one it may displace: the newcomer is closed, never counted.
    displaced.push_back(std::move(member.close));
    // This id belongs to no member, so later calls with it change nothing.
    return {id, std::move(displaced)};
  }
  if (victim != members_.end()) {
    displaced.push_back(std::move(victim->second.close));
    // The victim is never from the phones' room, so `phones_` stays as it is.
    members_.erase(victim);
  }
  members_.emplace(id, std::move(member));
  return {id, std::move(displaced)};
}

// The quietest of those whose handshake is not running (the oldest among
// equals), else the one whose handshake began first.
Crowd::Members::iterator Crowd::choose(const std::vector<Members::iterator>& candidates) {
  auto quietest = members_.end(), earliest = members_.end();
  for (auto it : candidates) {
    const Member& m = it->second;
    if (!m.handshaking) {
      if (quietest == members_.end() || m.heard < quietest->second.heard) quietest = it;
    } else if (earliest == members_.end() || *m.handshaking < *earliest->second.handshaking) {
      earliest = it;
    }
  }
  // Without candidates this is end(), which join() takes as no one to displace.
  return quietest != members_.end() ? quietest : earliest;
}

bool Crowd::known(const Address& address, Clock::time_point now) {
  auto it = known_.find(address);
  if (it == known_.end()) return false;
  // Runs with the mutex held, so `still_good` must not call back into this object. One remaining
  // key is enough for the address to count as known.
  std::erase_if(it->second, [&](const auto& entry) {
    return now - entry.second > limits_.known_for ||
           (checks_.still_good && !checks_.still_good(entry.first));
  });
  if (!it->second.empty()) return true;
  known_.erase(it);
  return false;
}

void Crowd::heard(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = members_.find(id); it != members_.end()) it->second.heard = Clock::now();
}

void Crowd::handshake(std::uint64_t id, bool running) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = members_.find(id);
  if (it == members_.end()) return;
  it->second.heard = now;
  if (running)
    it->second.handshaking = now;
  else
    it->second.handshaking.reset();
}

void Crowd::vouch(std::uint64_t id, std::string_view key) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = members_.find(id);
  if (it == members_.end() || it->second.room == Room::Refused) return;
  // Addresses whose every key is old are forgotten.
  for (auto entry = known_.begin(); entry != known_.end();) {
    std::erase_if(entry->second,
                  [&](const auto& key_time) { return now - key_time.second > limits_.known_for; });
    entry = entry->second.empty() ? known_.erase(entry) : std::next(entry);
  }
  // Vouching again for the same key renews its time.
  known_[it->second.address].insert_or_assign(std::string(key), now);
  // With the phones' room full the member stays a stranger, though its address is now remembered.
  if (it->second.room == Room::Strangers && phones_ < limits_.phones) {
    it->second.room = Room::Phones;
    ++phones_;
  }
}

void Crowd::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = members_.find(id);
  if (it == members_.end()) return;
  // A displaced member was already erased by join(), so its leave() returns above; a phone is thus
  // counted off once.
  if (it->second.room == Room::Phones) --phones_;
  members_.erase(it);
}

} // namespace http
