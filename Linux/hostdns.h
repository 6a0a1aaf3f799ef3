// The host's DNS configuration while a tunnel is up: the rewritten
// "/etc/resolv.conf" with its backup, or the systemd-resolved drop-in, and
// their undo. Paths come from HostPaths::Etc, so tests run on a fixture tree.
//
// Every writer records its undo in the resolver journal (HostJournal::
// Resolver) before it touches a file, and owns that journal's lock from its
// first change until the last is undone. A file written in place (a bind
// mount) is journalled as such before its first byte changes: until the
// backup's bytes are back, undo and recovery restore them whatever the file
// holds. Callers hold a RaisedBracket around every operation here except
// Plan, which reads the marker files as the real user. One object per tunnel
// interface; the threads use it at separate times (no lock).
#pragma once

#include <string>
#include <vector>

#include "Linux/hostfiles.h"

class HostDns {
 public:
  // What DoOSIffConfig will do, decided as the real user.
  struct Plan {
    enum Kind { NONE, RESOLV_CONF, DROP_IN } kind = NONE;
    std::vector<std::string> servers;   // address texts, list order
    std::vector<std::string> suffixes;  // those that passed the name check
    bool redirectAll = false;
  };

  static std::string ResolvConfPath();
  static std::string BackupPath();
  static std::string DropInDir();
  static std::string DropInPath();

  // Seam for the reload request of systemd-resolved: the default runs
  // "systemctl try-reload-or-restart systemd-resolved.service" (no shell,
  // bounded) when a systemd-resolved process runs, else logs that it does
  // not. Tests replace it; the function answers whether a reload was asked.
  using ReloadFn = bool (*)();
  static void SetReloadFn(ReloadFn fn);
  static bool RequestResolvedReload();

  // Writers; true on success. On false nothing of the host was left changed
  // (a restore that failed too stays journalled for the next start). False
  // also while another live process owns the resolver files.
  bool DoResolvConf(const std::vector<std::string>& servers,
                    const std::vector<std::string>& suffixes, bool redirectAll);
  bool DoSystemDConf(const std::vector<std::string>& servers,
                     const std::vector<std::string>& suffixes, bool redirectAll);
  bool Apply(const Plan& plan);
  // Restores what the writers changed: the user's resolv.conf when the file
  // still is ours (the backup is dropped either way), the drop-in removed or
  // put back as it was. Idempotent.
  void Undo();

  // The first line of resolv.conf carries the header.
  static bool IsOurResolvConf();
  // Replays resolver entries of a process that died: a saved resolv.conf
  // is put back while it is the generated one or was being written in place
  // (whatever it holds then), else its backup is dropped; a resolv.conf that
  // was missing is removed again; the drop-in is removed or put back. The
  // entries done are removed from the resolver journal, those whose restore
  // failed stay. True when something was restored.
  static bool RecoverLeftOver(const std::vector<std::string>& journal);
  // Takes the resolver journal's lock; on taking it, replays what a dead
  // owner left. False while a live process holds it (logged).
  static bool OwnResolver();
  // At start: only when a resolver journal is there, OwnResolver, and the
  // lock is given up again when nothing is left.
  static void RecoverAtStart();

 private:
  bool resolvChanged_ = false;
  // The last write failed: its backup goes back whatever the file holds.
  bool writeFailed_ = false;
  bool dropInWritten_ = false;
  bool dropInExisted_ = false;
  bool dropInApplied_ = false;
};
