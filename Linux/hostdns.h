// The host's DNS configuration while a tunnel is up: the rewritten
// "/etc/resolv.conf" with its backup, or the systemd-resolved drop-in, and
// their undo. Paths come from HostPaths::Etc, so tests run on a fixture tree.
//
// Every writer records its undo (in this object and, where a crash must not
// leave the change for good, in the HostJournal) before it touches the file.
// Callers hold a RaisedBracket around every operation here except Plan,
// which reads the marker files as the real user. One object per tunnel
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

  // Writers; true on success. On false nothing of the host was left changed.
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
  // At start: a generated resolv.conf with a backup beside it was left by a
  // process that died; the backup is put back. A resolv.conf that was
  // missing before (journal entry) is removed again, a journalled drop-in
  // deleted. True when something was restored.
  static bool RecoverLeftOver(const std::vector<std::string>& journal);

 private:
  bool resolvChanged_ = false;
  bool resolvWasMissing_ = false;
  bool dropInWritten_ = false;
  bool dropInExisted_ = false;
  bool dropInApplied_ = false;
};
