// The host's DNS configuration while a tunnel is up: the rewritten
// "/etc/resolv.conf" with its backup, or the systemd-resolved drop-in, and
// their undo. Paths come from HostPaths::Etc, so tests run on a fixture tree.
//
// Every writer records its undo in the resolver journal (HostJournal::
// Resolver, in /run) before it touches a file, with the resolv.conf it is
// about (hostfiles::SlotOf: `ip netns exec` puts a file of its own behind
// the same path and shares /etc and /run). From its first change until the
// last is undone it owns the journal's lock and the files' lock beside
// resolv.conf ("resolv.conf.Vantorel.lock", which names that file): two
// instances that see one resolv.conf never both hold it, even with a /run
// each, and only the mount namespace whose file the entries are about
// settles them. A drop-in written where none was is named in that lock's
// text by the digest of its bytes from before it is written until it is
// removed: after a reboot (which empties /run) the next holder removes a
// drop-in with those bytes, and a new holder keeps naming what a dead one
// left until it is settled (a user's drop-in needs no such note: its backup
// in /etc tells). A file written in place (a bind mount) is journalled as
// such, and named in that lock, before its first byte changes until it is
// whole and synced: meanwhile undo and recovery (also after a reboot)
// restore the backup's bytes whatever the file holds. Leftovers of another
// mount namespace's file are settled into it, in place, where it is found
// from here (a file of `ip netns exec` among /etc/netns/*/resolv.conf, or
// the file a link there leads to; the host's file, covered here, through a
// detached copy of /etc's mount), set aside when it is found nowhere (never
// over other bytes set aside before), and left for the host's start only
// when its file is out of reach. A set-aside never keeps a backup that
// holds the generated file, so a set-up saves whatever file it finds.
// Callers hold a RaisedBracket around every operation here except Plan,
// which reads the marker files as the real user. One object per tunnel
// interface; the threads use it at separate times.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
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
  // also while another live process owns the resolver files, while a backup
  // of the host's resolv.conf out of reach here or one that cannot be
  // settled is left (an E line names the files that hold it and what clears it),
  // and for the drop-in while one of ours cannot be settled. A resolv.conf
  // that carries the generated header once the leftovers are settled (the
  // user's own, or a tunnel's whose backup was set aside) is saved like any
  // other and comes back as it was.
  bool DoResolvConf(const std::vector<std::string>& servers,
                    const std::vector<std::string>& suffixes, bool redirectAll);
  bool DoSystemDConf(const std::vector<std::string>& servers,
                     const std::vector<std::string>& suffixes, bool redirectAll);
  bool Apply(const Plan& plan);
  // Restores what the writers changed: the user's resolv.conf when the file
  // still is ours (the backup is dropped either way), the drop-in removed or
  // put back as it was. A resolv.conf that cannot be read tells nothing:
  // backup and entries stay for the next start (E). Idempotent.
  void Undo();

  // The first line of resolv.conf carries the header (false also when it
  // cannot be read).
  static bool IsOurResolvConf();

  // A change of resolv.conf by this process, from construction to
  // destruction, made around every write and restore of the file here, so
  // that the host event monitor tells them from another program's rewrite:
  // the user's file put back is no rewrite. Its end records as ours only
  // the file given to Leaves, whose identity was taken before anyone else
  // could replace it (a stat of the path afterwards could be another
  // program's file); without it nothing is (the set-up's file carries the
  // header, a removal leaves none). Any thread.
  class OwnChange {
   public:
    OwnChange();
    ~OwnChange();
    OwnChange(const OwnChange&) = delete;
    OwnChange& operator=(const OwnChange&) = delete;
    // The file this change put at ResolvConfPath, as a stat that follows
    // links shows it.
    void Leaves(const struct stat& st) { left_ = st; }

   private:
    std::optional<struct stat> left_;
  };
  // Own changes ended, times two, plus one while one is under way: the same
  // even count before and after a look at the file says that no change of
  // ours overlapped the look.
  static uint64_t OwnChanges();
  // st (a stat of ResolvConfPath) shows the file that the last own change
  // put there, unchanged since.
  static bool IsLeftByUs(const struct stat& st);
  // Replays resolver entries of a process that died: a saved resolv.conf
  // is put back while it is the generated one or was being written in place
  // (whatever it holds then), else its backup is dropped; a resolv.conf that
  // was missing is removed again; the drop-in is removed or put back. Entries
  // about another mount namespace's resolv.conf are settled into that file
  // where it is found (else its backup is set aside, W), or left for the
  // host's start when its file is out of reach here. A backup that no entry explains (a
  // reboot empties /run, not /etc) is put back while the file is the
  // generated one or the files' lock names a write in place of it, else set
  // aside under "resolv.conf.Vantorel.old" or, beside other bytes there, under
  // ".old.1" to ".old.99" (W; one holding the generated file is removed, W);
  // the drop-in's is put back (W), and
  // without one a drop-in that the files' lock names as ours is removed (W)
  // while it holds the bytes named (one that cannot be read stays named, E).
  // The entries done are removed from the resolver journal, those whose
  // restore failed stay. True when something was restored. Callers own the
  // resolver files (OwnResolver).
  static bool RecoverLeftOver(const std::vector<std::string>& journal);
  // Takes the resolver journal's lock and the files' lock; on taking them,
  // replays what a dead owner left. False while a live process holds
  // either (logged).
  static bool OwnResolver();
  // At start: only when a resolver journal (or its temporary file), a
  // backup or the files' lock is there, OwnResolver, and the locks are given
  // up again when nothing of this process is left.
  static void RecoverAtStart();

 private:
  bool resolvChanged_ = false;
  // The last write failed: its backup goes back whatever the file holds.
  bool writeFailed_ = false;
  bool dropInWritten_ = false;
  bool dropInExisted_ = false;
  bool dropInApplied_ = false;
};
