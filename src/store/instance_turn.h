// Turns of SOP instances within the process: whatever stores, replaces, moves or deletes the
// file and rows of one object holds its turn meanwhile, so that each sees the other's work
// whole. A store that arrives while another store, a move or a deletion of the object runs
// waits for it, then reads the rows as they now stand.
//
// A thread that already holds a turn does not wait for itself (a script that stores the object
// again while it is being stored). InstanceTurns takes many turns at once, only when none of
// them is held by another thread, so it never holds some while it waits for others.
//
// Threads: any; a turn is released by the thread that took it, when the object ends.
#pragma once

#include <string>
#include <vector>

namespace tarvo {

class InstanceTurn {
 public:
  explicit InstanceTurn(std::string sop);  // an empty UID takes no turn
  ~InstanceTurn();
  InstanceTurn(const InstanceTurn&) = delete;
  InstanceTurn& operator=(const InstanceTurn&) = delete;

 private:
  std::string sop_;
  bool held_ = false;
};

class InstanceTurns {
 public:
  explicit InstanceTurns(std::vector<std::string> sops);
  ~InstanceTurns();
  InstanceTurns(const InstanceTurns&) = delete;
  InstanceTurns& operator=(const InstanceTurns&) = delete;

 private:
  std::vector<std::string> held_;
};

}  // namespace tarvo
