// qoserver: the host server stand-in.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostserver/datalock.h"
#include "hostserver/hostserver.h"

namespace {

// Turns the command line into an options record, prepares the process, takes hold of the data
// directory and runs the host server until a signal stops it. The order matters: signals are
// blocked before the server starts, so that its threads inherit the mask, and the directory is
// held before the server is built on it. The main thread does no serving itself; after a
// successful start it waits for a signal and then stops the server. The exit code is 0 after a
// signal, 1 when the start fails and 2 for bad arguments.
const char* kHelp =
    "Usage: qoserver [--data DIR] [options]\n"
    "The host server stand-in: serves the host interface on TCP and on the local\n"
    "endpoint, and answers discovery requests on UDP.\n"
    "\n"
    "  --data DIR             the host's data directory (created mode 0700; the\n"
    "                         database host.db is mode 0600); without it the\n"
    "                         current directory, the host directory the server is\n"
    "                         started from\n"
    "  --seed FILE            load a seed file (JSON) into an empty data directory\n"
    "  --listen ADDR          the IPv4 address to serve on, in dotted form (default\n"
    "                         127.0.0.1; 0.0.0.0 serves every address); an IPv6\n"
    "                         address is refused\n"
    "  --port N               TCP port of the interface (default 4011; 0: any free one)\n"
    "  --discovery-port N     UDP port of discovery (default 4012; 0: any free one)\n"
    "  --no-discovery         answer no discovery requests\n"
    "  --name NAME            the server name it advertises (default: this computer's)\n"
    "  --local-endpoint NAME  the local endpoint (default Brakken; \"\" for none)\n"
    "  --event-hold-secs N    how long an event request waits (default 3)\n"
    "  --lockout FAILS,SECS   failed logins in a row from one source that lock an\n"
    "                         account, or the system login, for that source alone,\n"
    "                         and for how long (default 5,300); each further failure\n"
    "                         is answered a little later. Every answer that is\n"
    "                         checked counts, the client's second answer of a\n"
    "                         refused login (the alternate password form) too. A\n"
    "                         source is a client address; on this machine (the local\n"
    "                         endpoint, or TCP over any address of 127.0.0.0/8) the\n"
    "                         Unix user alone. The system response that adding or\n"
    "                         changing a user carries counts as a system login\n"
    "  --login-ceiling N      failed logins of one account (or of the system login)\n"
    "                         from all sources together after which a source\n"
    "                         elsewhere than this machine that fails waits\n"
    "                         (default 20): its next attempt is checked no sooner\n"
    "                         than 0.5 s after its failure, one at a time, the wait\n"
    "                         doubling with each further failure of the account up\n"
    "                         to SECS of --lockout; an attempt whose turn is more\n"
    "                         than 2 s off is refused as locked out (0x2000001F)\n"
    "                         unchecked. A source that has not failed since its\n"
    "                         last successful login is checked at once, however\n"
    "                         many others fail, while a place for its wait is\n"
    "                         left (see --ceiling-sources). Each new wait is\n"
    "                         logged. Logins from this machine (the console, the\n"
    "                         suite's programs) are never slowed. The count decays\n"
    "                         with time alone: it ends after a day without a\n"
    "                         failure, not at a successful login\n"
    "  --ceiling-sources N    failed sources of one account whose waits past the\n"
    "                         ceiling are kept each (default 10000); room is made\n"
    "                         only among those whose wait is over. While every\n"
    "                         place is taken by a source in its wait, the sources\n"
    "                         without one (fresh ones too) share one wait\n"
    "  --sysop-profile NAME   users with this security profile have the rights of\n"
    "                         the host's sysop: the system's rights over messages,\n"
    "                         files and user records, and every flag of every\n"
    "                         security object and named permission (default Sysop)\n"
    "  --max-connections N    connections served at once (default 512); when full,\n"
    "                         one on which no logged-in client has called yet is\n"
    "                         closed to make room (the oldest of the source that\n"
    "                         holds the most; of sources that hold as many, the\n"
    "                         one whose oldest came first; another host's before\n"
    "                         this machine's); a logged-in client's never is, nor\n"
    "                         one of this machine for a newcomer from elsewhere:\n"
    "                         when none may go, a newcomer is refused (the\n"
    "                         client's 1723)\n"
    "  --max-group-connections N  connections of one client's association group\n"
    "                         (default 64; a further one is refused)\n"
    "  --max-user-connections N   connections one user may hold trusted (default 64;\n"
    "                         the system login has no such cap)\n"
    "  --max-open-files CONTEXT,USER  remote files one context, and one user, may\n"
    "                         hold open (default 128,256)\n"
    "  --idle-secs N          a connection on which no logged-in client has called is\n"
    "                         closed after N seconds without a call (default 60; 0: never)\n"
    "  --read-timeout-secs N  a started request must arrive within N seconds\n"
    "                         (default 10; 0: no limit)\n"
    "  --answer-build N       answer interface build N (tests of a mismatch)\n"
    "  --refuse-add N         refuse every message added into conference N with\n"
    "                         0x20000015 (tests of a failed store)\n"
    "  --help                 this text\n"
    "\n"
    "The log goes to standard error. The server runs until SIGTERM or SIGINT.\n"
    "Exit code 0 when stopped so, 1 when it cannot start, 2 for bad arguments.\n"
    "A connection must send its bind within 5 s of its connect; until it has, it\n"
    "counts against its source, which holds at most 32 such connections (a further\n"
    "one closes the oldest), and all sources together at most 256 (a further one\n"
    "closes the oldest of another host; one of this machine only for a newcomer of\n"
    "this machine). Until a logged-in client calls on it, a connection\n"
    "counts against its source too, which holds at most 64 such (a further one\n"
    "closes the oldest). A context that nobody has logged in on counts against the\n"
    "connection and the source that made it: at most 64 per connection and 256 per\n"
    "source (a further one is refused with 1723). Such a context holds no node: its\n"
    "node 0 (any node) is answered while a node is free or held on probation, and\n"
    "the login that follows takes the node (refused 0x20000024 when none is left\n"
    "by then). A node kept over a logout is held on probation 30 s unless a login\n"
    "follows, and any login that needs it takes it over. An ordinary user holds one\n"
    "node on all its contexts together; the system login and the sysop as many as\n"
    "they ask for. Any node takes the front-end lines (flag 32) last. Closed\n"
    "connections, refusals, the contexts refused and the nodes refused or taken\n"
    "away are logged.\n"
    "\n"
    "Seed file (JSON; every member optional, unknown members refused):\n"
    "  {\"system\": {\"name\": \"...\", \"sysop\": \"...\", \"location\": \"...\", \"phone\": \"...\",\n"
    "              \"secret_file\": \"FILE\"            (the system secret, one line; relative\n"
    "                                               to the seed file's directory)\n"
    "              or \"secret_from_computer_name\": true  (the operator's explicit choice)},\n"
    "   \"users\": [{\"id\": 1, \"name\": \"...\", \"password\": \"...\" or \"password14\": \"...\",\n"
    "              \"title\": \"...\", \"from\": \"...\", \"security\": \"PROFILE\",\n"
    "              \"multiple_logins\": false (one context at a time; default true)}],\n"
    "   \"nodes\": [1, 2, {\"number\": 3, \"name\": \"...\", \"flags\": 32 (front end),\n"
    "              \"modem_profile\": \"...\", \"computer\": \"...\", \"port\": \"...\"}],\n"
    "   \"modem_profiles\": [{\"name\": \"...\", \"speed\": N, \"answer_mode\": 0-2, \"option52\": N,\n"
    "              \"option84\": N, \"init\", \"answer\", \"offhook\", \"command408\", \"reset\": \"...\"}],\n"
    "   \"languages\": [\"...\"], \"doors\": [\"...\"], \"access_profiles\": [\"...\"],\n"
    "   \"security_objects\": [{\"id\": N, \"kind\": N, \"name\": \"...\"}],\n"
    "   \"computers\": [{\"name\": \"...\", \"path1\": \"...\", \"path2\": \"...\"}],\n"
    "   \"profiles\": [{\"name\": \"PROFILE\", \"objects\": [{\"id\": N, \"flags\": N}]}],\n"
    "   \"conference_groups\": [{\"number\": 0, \"name\": \"...\"}],\n"
    "   \"conferences\": [{\"number\": 0, \"name\": \"...\", \"mail_type\": 0..3 (per message, public,\n"
    "                    private, Fido Netmail), \"attachments\": true, \"group\": 0,\n"
    "                    \"object\": N (its security object; default 0x02000000 + number)}],\n"
    "   \"file_groups\": [{\"number\": 0, \"name\": \"...\"}],\n"
    "   \"file_areas\": [{\"number\": 0, \"name\": \"...\", \"dir\": \"DIR below the file root\",\n"
    "                   \"group\": 0, \"object\": N (its security object, default 0x03000000 +\n"
    "                   number; flag 4 of it in a user's profiles is the right to upload)}]}\n"
    "\n"
    "Numbers may leave gaps: a count answers the highest number + 1, and a missing\n"
    "number is refused.\n"
    "\n"
    "Below --data: qoserver.lock (held while the server runs: a second server\n"
    "on the same directory is refused before it touches anything; the holder's\n"
    "pid is inside), host.db, host.db-texts (the message texts: back it up with\n"
    "host.db), host.db-redo (posts answered and not yet committed), files/ (the\n"
    "file root of \"qo:\\\" paths), attach/ (message attachments) and logs/\n"
    "(BRAKKEN.LOG, ACTIVITY.LOG). Every file the server creates there is mode 0600\n"
    "and every directory 0700 from the start, whatever the umask; attach/ and\n"
    "logs/ found open to other users are closed to them.\n";

// Accepts a whole decimal number from lo to hi, both included. With 0 and 65535, "4011" passes,
// while "70000", "4011x", an empty string and a null pointer are refused. out is written only on
// success.
bool Number(const char* s, long lo, long hi, long& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // errno catches numbers too large for a long, *end catches trailing characters, and the range
  // test does the rest.
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Holds the defaults; an option that is not given leaves its field as it is.
  qohost::Options o;
  bool haveData = false;
  // Options are handled from left to right, so when one is repeated the last value counts.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Null when the option is the last argument; each branch that takes a value has to allow for
    // that.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    long n = 0;
    // Checks an option's value and steps over it. A bad value ends the process with 2 at once,
    // which is possible because nothing has been started yet. It moves the index, so a branch
    // calls it once; v was fetched earlier and still points to the value afterwards.
    auto need = [&](bool ok) {
      if (!ok) {
        std::fprintf(stderr, "qoserver: %s needs a valid value (see --help)\n", a.c_str());
        std::exit(2);
      }
      ++i;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--data") {
      need(v && *v);
      o.dataDir = v;
      haveData = true;
    } else if (a == "--seed") {
      need(v && *v);
      o.seedFile = v;
    } else if (a == "--listen") {
      // Only IPv4: the rules that tell this machine's users from other hosts
      // go by IPv4 addresses (an IPv6 listener would see a client on
      // 127.0.0.1 as ::ffff:127.0.0.1, a stranger).
      in_addr parsed{};
      if (!v || inet_pton(AF_INET, v, &parsed) != 1) {
        std::fprintf(stderr, "qoserver: --listen takes an IPv4 address in dotted form (such as 127.0.0.1, or 0.0.0.0 "
                             "for every address), not \"%s\"\n", v ? v : "");
        return 2;
      }
      ++i;
      o.listen = v;
    } else if (a == "--port") {
      // The limit of 65535 is the highest TCP port, and 0 is let through because it asks for any
      // free one.
      need(Number(v, 0, 65535, n));
      o.port = int(n);
    } else if (a == "--discovery-port") {
      need(Number(v, 0, 65535, n));
      o.discoveryPort = int(n);
    } else if (a == "--no-discovery") {
      // -1 lies outside the range that --discovery-port accepts, so it cannot be mistaken for a
      // port. A --discovery-port later on the line turns discovery on again.
      o.discoveryPort = -1;
    } else if (a == "--name") {
      // A name of more than 15 characters is refused here, not shortened, so the operator learns
      // of it at the start.
      need(v && *v && std::strlen(v) <= 15);
      o.name = v;
    } else if (a == "--local-endpoint") {
      // Unlike the other text options this one accepts an empty value, which is how the operator
      // asks for no local endpoint.
      need(v != nullptr);
      o.localEndpoint = v;
    } else if (a == "--event-hold-secs") {
      need(Number(v, 0, 86400, n));
      // The limit of 86400 seconds makes at most 86400000 milliseconds, which fits an int.
      o.eventHoldMs = int(n * 1000);
    } else if (a == "--lockout") {
      // A missing value or a missing comma leaves this null, and the test below then stops before
      // either half is parsed.
      const char* comma = v ? std::strchr(v, ',') : nullptr;
      long f = 0, s = 0;
      // The first half is copied into a string because Number needs a NUL where the comma stands;
      // the second half already ends with one. "5,300" gives 5 failures and 300 seconds. The
      // failures start at 1, while 0 seconds are accepted; the longest lockout is 30 days, or
      // 2592000 seconds.
      need(comma && Number(std::string(v, comma).c_str(), 1, 1000, f) && Number(comma + 1, 0, 86400 * 30, s));
      o.lockoutFailures = int(f);
      o.lockoutSecs = int(s);
    } else if (a == "--login-ceiling") {
      // At least 1: a ceiling of 0 is refused, so this option cannot be used to switch the ceiling
      // off.
      need(Number(v, 1, 1000000, n));
      o.loginCeiling = int(n);
    } else if (a == "--ceiling-sources") {
      need(Number(v, 1, 10000000, n));
      o.ceilingSources = size_t(n);
    } else if (a == "--sysop-profile") {
      // A profile name of more than 23 characters is refused here, not cut to a name that would
      // match other users.
      need(v && *v && std::strlen(v) <= 23);
      o.sysopProfile = v;
    } else if (a == "--max-connections") {
      need(Number(v, 1, 100000, n));
      // The value was checked to be at least 1, so the conversion to the unsigned size_t cannot
      // turn a negative number into a huge one.
      o.maxConnections = size_t(n);
    } else if (a == "--max-group-connections") {
      need(Number(v, 1, 100000, n));
      o.maxGroupConnections = size_t(n);
    } else if (a == "--max-user-connections") {
      need(Number(v, 1, 100000, n));
      o.maxUserConnections = size_t(n);
    } else if (a == "--max-open-files") {
      const char* comma = v ? std::strchr(v, ',') : nullptr;
      long c = 0, u = 0;
      // Split in the same way as --lockout: "128,256" allows 128 files to a context and 256 to a
      // user. Both must be given and be at least 1; the two are not compared with each other.
      need(comma && Number(std::string(v, comma).c_str(), 1, 1000000, c) && Number(comma + 1, 1, 1000000, u));
      o.maxOpenFilesPerContext = size_t(c);
      o.maxOpenFilesPerUser = size_t(u);
    } else if (a == "--idle-secs") {
      need(Number(v, 0, 86400, n));
      // 0 passes the check and stands for no timeout. The largest value, 86400000 milliseconds,
      // fits 32 bits; the read timeout below follows the same rule.
      o.idleTimeoutMs = uint32_t(n * 1000);
    } else if (a == "--read-timeout-secs") {
      need(Number(v, 0, 86400, n));
      o.readTimeoutMs = uint32_t(n * 1000);
    } else if (a == "--answer-build") {
      need(Number(v, 0, 0x7FFFFFFF, n));
      // The upper limit is the largest int32_t, so the cast keeps the value. The conference number
      // of --refuse-add is bounded in the same way.
      o.answerBuild = int32_t(n);
    } else if (a == "--refuse-add") {
      need(Number(v, 0, 0x7FFFFFFF, n));
      o.refuseAddConf = int32_t(n);
    } else {
      // Reached by words that are no option too, since the server takes no positional arguments.
      std::fprintf(stderr, "qoserver: unknown argument %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // A flag of its own records whether --data was given, so the default in the options need not be
  // examined.
  if (!haveData) {
    // Started as the host starts it: from the host directory, which holds the data.
    char cwd[4096];
    // Fails when the directory has been removed or its path does not fit the buffer. The server
    // then does not start, as it would not know where its data is.
    if (!getcwd(cwd, sizeof cwd)) {
      std::fprintf(stderr, "qoserver: cannot read the current directory (%s); give --data DIR\n",
                   std::strerror(errno));
      return 1;
    }
    o.dataDir = cwd;
  }

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t set;
  // The mask must be set before the first thread starts. A thread without it could receive the
  // signal instead, and the default action would end the process without the orderly stop below.
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A hang-up, such as a closed terminal, thus leads to the same orderly stop as the other two
  // signals.
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection that the client has closed would otherwise kill the whole server; now
  // the write fails with EPIPE and the caller can deal with it.
  signal(SIGPIPE, SIG_IGN);

  qohost::KeepFreedMemory();
  // A server takes the descriptors the system allows it (connections, remote
  // files); the budget of remote files is worked out from what it got.
  rlimit rl{};
  // The soft limit can be raised up to the hard one without privileges. With a soft limit of 1024
  // and a hard limit of 4096 the server gets 4096; with an unlimited hard limit it gets 1048576,
  // the cap of 1 << 20.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, rlim_t(1) << 20);
    // A failure here is not fatal: the process keeps the limit it had and starts all the same.
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // The data folder is held before anything in it is opened or made: a second
  // server on it would set up the host under the one that runs.
  std::string error;
  // A directory that exists already is fine and keeps its mode. mkdir makes the last part of the
  // path alone, so a missing parent directory ends the start here.
  if (::mkdir(o.dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
    qohost::Log("cannot start: cannot create the data directory " + o.dataDir + ": " + std::strerror(errno));
    return 1;
  }
  // Declared before the server on purpose to be kept that way: locals are destroyed in reverse
  // order, so the server is gone before this object is.
  qohost::DataFolderLock hold;
  // Stays 0 when the holder's pid is not learned, and the message then leaves the pid out.
  pid_t holder = 0;
  // Taken is the one result that goes on to build the server; the other two log their reason and
  // return 1.
  switch (hold.Take(o.dataDir, &holder, &error)) {
    case qohost::DataFolderLock::Result::Taken: break;
    case qohost::DataFolderLock::Result::HeldByOther:
      qohost::Log("cannot start: the data directory " + o.dataDir + " is held by another server" +
                  (holder > 0 ? " (pid " + std::to_string(holder) + ")" : std::string()) +
                  "; nothing in it was touched");
      return 1;
    case qohost::DataFolderLock::Result::Failed:
      qohost::Log("cannot start: cannot hold the data directory " + o.dataDir + ": " + error);
      return 1;
  }
  // Built only now that the directory is held. Moving it above the lock would let a second server
  // reach data that the first one is using.
  qohost::HostServer server(o);
  // On failure the reason is in error. The function returns before the wait below, so a server
  // that did not start does not linger until a signal comes.
  if (!server.Start(error)) {
    qohost::Log("cannot start: " + error);
    return 1;
  }
  int sig = 0;
  // Blocks the main thread until one of the three signals arrives. One that came during the start
  // is not lost: being blocked, it stayed pending, and sigwait returns with it at once.
  sigwait(&set, &sig);
  qohost::Log(std::string("stopping (") + strsignal(sig) + ")");
  // Runs on the main thread as ordinary code, not in a signal handler, so it may take locks and
  // wait for threads.
  server.Stop();
  return 0;
}
