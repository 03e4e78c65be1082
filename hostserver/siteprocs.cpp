// The host stand-in's procedures of the site (doors, languages, modem
// profiles, node configurations and states), security objects and profiles,
// file records and connection information.
#include <algorithm>
#include <strings.h>

#include <cstring>

#include "hostserver/hostserver.h"
#include "hostserver/session.h"
#include "hostserver/username.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace qohost {

using plat::rpc::CallInfo;
using qoproc::ServerCall;

namespace {

constexpr uint32_t kInvalidNode = 0x20000003;
constexpr uint32_t kUserNotFound = 0x20000004;
constexpr uint32_t kInvalidIndex = 0x20000007;
constexpr uint32_t kInvalidObjectId = 0x20000008;
constexpr uint32_t kNameNotFound = 0x2000000D;
constexpr uint32_t kItemNotFound = 0x20000010;
constexpr uint32_t kItemRequiresName = 0x20000011;
constexpr uint32_t kRecordNotFound = 0x20000014;
constexpr uint32_t kInvalidConnectionId = 0x20000018;
constexpr uint32_t kDuplicateRecord = 0x2000001D;
constexpr uint32_t kAccessDenied = 0x20000015;

template <class T>
void Out(ServerCall& c, size_t arg, const T& rec) {
  std::memcpy(c.args[arg].data.data(), &rec, std::min(sizeof rec, c.args[arg].data.size()));
}

template <class T>
T In(const ServerCall& c, size_t arg) {
  T rec{};
  std::memcpy(&rec, c.args[arg].data.data(), std::min(sizeof rec, c.args[arg].data.size()));
  return rec;
}

int64_t NowFiletime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(plat::Now().time_since_epoch()).count();
  return int64_t(plat::FileTimeFromUnixNs(ns));
}

uint32_t FileStatus(FileBase::Status st) {
  switch (st) {
    case FileBase::Status::Ok: return 0;
    case FileBase::Status::NotFound: return kRecordNotFound;
    case FileBase::Status::Duplicate: return kDuplicateRecord;
    case FileBase::Status::BadKey: return kInvalidIndex;
    case FileBase::Status::Invalid: return kItemRequiresName;
  }
  return kRecordNotFound;
}

std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

}  // namespace

bool HostServer::OpenSite(const qojson::Value& seed, std::string& error) {
  if (!site_.Open(opt_.dataDir, error) || !files_.Open(opt_.dataDir, error)) return false;
  if (seed.type == qojson::Value::Null) return true;
  std::string e;
  if (!site_.Seed(seed, e)) {
    error = "seed file " + opt_.seedFile + ": " + e;
    return false;
  }
  return true;
}

// What a context may do with messages and files: everything for the system
// login and the sysop profile; a user what its security profiles grant.
CallerRights HostServer::RightsOf(Session& s) {
  std::shared_ptr<const CallerRights> kept;
  // Its refusals are said through the server's hold-back, as this caller's.
  auto said = [this, &s](CallerRights r) {
    r.refusals = &refusals_;
    r.caller = RefusalCaller(s);
    r.source = s.source;
    return r;
  };
  {
    std::lock_guard lk(mu_);
    if (s.login == 1) return said(CallerRights::Full());
    if (s.login != 2 || s.userRecord.size() < sizeof(TUserRecord)) return said({});
    // Asked at every call of a data procedure: worked out once a login.
    if (!s.rights || s.rightsOf != s.userRecord) {
      auto r = std::make_shared<CallerRights>();
      auto profiles = std::make_shared<std::vector<std::string>>();
      const auto* u = reinterpret_cast<const TUserRecord*>(s.userRecord.data());
      r->name = Field(u->User.Name, sizeof u->User.Name);
      r->userId = s.userId;
      for (int i = 0; i < 10; ++i) {
        std::string name = Field(u->Security[i], 24);
        if (name.empty()) continue;
        if (strcasecmp(name.c_str(), opt_.sysopProfile.c_str()) == 0) r->full = true;
        profiles->push_back(std::move(name));
      }
      // The areas and profile flags are looked up when asked: they may change while the login lasts.
      r->mayUpload = [this, profiles = std::shared_ptr<const std::vector<std::string>>(profiles)](int32_t area) {
        std::optional<FileAreaRow> a = data_.Messages().FileArea(area);
        if (!a || a->object == 0) return false;
        int32_t flags = 0;
        for (const std::string& p : *profiles) flags |= db_.ProfileFlags(p, a->object);
        return (flags & 4) != 0;  // the write right of the area's object
      };
      // The right over every message is granted as the mail reader asks for
      // it: any flag of the object.
      r->anyMessage = [this, profiles = std::shared_ptr<const std::vector<std::string>>(profiles)] {
        for (const std::string& p : *profiles)
          if (db_.ProfileFlags(p, kObjectAnyMessage) != 0) return true;
        return false;
      };
      s.rights = std::make_shared<const CallerRights>(said(std::move(*r)));
      s.rightsOf = s.userRecord;
    }
    kept = s.rights;
  }
  return *kept;
}

int32_t HostServer::ObjectFlagsOf(Session& s, std::optional<int32_t> object) {
  std::vector<std::string> profiles;
  {
    std::lock_guard lk(mu_);
    if (s.login != 2 || s.userRecord.size() < sizeof(TUserRecord)) return 0;
    for (int i = 0; i < 10; ++i) {
      const char* p = reinterpret_cast<const char*>(s.userRecord.data()) + offsetof(TUserRecord, Security) + i * 24;
      std::string name = Field(p, 24);
      if (name.empty()) continue;
      // The host's sysop holds every right of every object, granted or not.
      if (strcasecmp(name.c_str(), opt_.sysopProfile.c_str()) == 0) return kEveryFlag;
      profiles.push_back(name);
    }
  }
  if (!object) return 0;
  int32_t flags = 0;
  for (const std::string& p : profiles) flags |= db_.ProfileFlags(p, *object);
  return flags;
}

void HostServer::RegisterSite() {
  auto& h = handlers_;
  auto ctx = [this](ContextFn fn) { return WithContext(std::move(fn)); };
  using R = Result;

  // ---- security objects ----
  h[47] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> R {
    c.args[1].i = ObjectFlagsOf(s, c.args[0].i);
    return {};
  });
  h[48] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> R {
    const uint32_t n = c.args[1].i;
    for (uint32_t k = 0; k < n; ++k) {
      int32_t id, flags;
      std::memcpy(&id, c.args[0].data.data() + size_t(k) * 4, 4);
      flags = ObjectFlagsOf(s, id);
      std::memcpy(c.args[2].data.data() + size_t(k) * 4, &flags, 4);
    }
    c.args[2].filled = n;
    return {};
  });
  h[49] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    auto o = site_.ObjectById(c.args[0].i);
    if (!o) return {kInvalidObjectId, 0};
    Out(c, 1, *o);
    return {};
  });
  h[50] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    const uint32_t n = c.args[1].i;
    for (uint32_t k = 0; k < n; ++k) {
      int32_t id;
      std::memcpy(&id, c.args[0].data.data() + size_t(k) * 4, 4);
      auto o = site_.ObjectById(id);
      if (!o) return {kInvalidObjectId, 0};
      std::memcpy(c.args[2].data.data() + size_t(k) * sizeof(TSecurityObject), &*o, sizeof *o);
    }
    c.args[2].filled = n;
    return {};
  });
  // The first argument of a lookup by name is the object kind (0: any).
  h[51] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    auto o = site_.ObjectByName(c.args[0].i, c.args[1].text);
    if (!o) return {kNameNotFound, 0};
    Out(c, 2, o->first);
    c.args[3].i = o->second;
    return {};
  });
  h[52] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    auto o = site_.ObjectAt(c.args[1].i + 1);
    if (!o) return {kItemNotFound, 0};
    Out(c, 0, o->first);
    c.args[1].i = o->second;
    return {};
  });
  h[53] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    auto id = site_.StringObjectId(c.args[0].i, c.args[1].text);
    if (!id) return {kNameNotFound, 0};
    c.args[2].i = *id;
    return {};
  });
  // A named permission that is not seeded is no permission (flags 0), but
  // for the sysop.
  h[54] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> R {
    c.args[2].i = ObjectFlagsOf(s, site_.StringObjectId(c.args[0].i, c.args[1].text));
    return {};
  });

  // ---- security and access profiles ----
  h[55] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    c.args[0].i = site_.SecurityProfileCount();
    return {};
  });
  // Name lists: the first `count` names; a count beyond the list leaves the
  // rest of the entries empty.
  h[56] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    const int32_t n = c.args[0].i;
    for (int32_t k = 0; k < n; ++k)
      if (auto p = site_.SecurityProfile(k)) std::memcpy(c.args[1].data.data() + size_t(k) * kProfileNameSize, p->Name, kProfileNameSize);
    c.args[1].filled = uint32_t(n);
    return {};
  });
  h[57] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    auto p = site_.SecurityProfile(c.args[0].i);
    if (!p) return {kInvalidIndex, 0};
    Out(c, 1, *p);
    return {};
  });
  h[58] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    auto p = site_.SecurityProfileByName(c.args[0].text);
    if (!p) return {kNameNotFound, 0};
    Out(c, 1, *p);
    return {};
  });
  h[59] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    c.args[0].i = site_.AccessProfileCount();
    return {};
  });
  h[60] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    const int32_t n = c.args[0].i;
    for (int32_t k = 0; k < n; ++k)
      if (auto name = site_.AccessProfileName(k))
        std::memcpy(c.args[1].data.data() + size_t(k) * kProfileNameSize, name->c_str(),
                    std::min<size_t>(name->size(), kProfileNameSize - 1));
    c.args[1].filled = uint32_t(n);
    return {};
  });
  h[61] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    auto name = site_.AccessProfileName(c.args[0].i);
    if (!name) return {kInvalidIndex, 0};
    std::memcpy(c.args[1].data.data(), name->c_str(), std::min<size_t>(name->size(), kProfileNameSize - 1));
    return {};
  });

  // ---- doors, languages, modem profiles, nodes ----
  h[70] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    c.args[0].i = site_.DoorCount();
    return {};
  });
  h[71] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    auto d = site_.Door(c.args[0].i);
    if (!d) return {kInvalidIndex, 0};
    Out(c, 1, *d);
    return {};
  });
  h[72] = [this](const CallInfo&, ServerCall& c) -> R {
    c.args[0].i = site_.LanguageCount();
    return {};
  };
  h[73] = [this](const CallInfo&, ServerCall& c) -> R {
    auto l = site_.Language(c.args[0].i);
    if (!l) return {kInvalidIndex, 0};
    Out(c, 1, *l);
    return {};
  };
  h[74] = [this](const CallInfo&, ServerCall& c) -> R {
    auto p = site_.ModemProfile(c.args[0].text);
    if (!p) return {kNameNotFound, 0};
    Out(c, 1, *p);
    return {};
  };
  h[75] = [this](const CallInfo&, ServerCall& c) -> R {
    c.args[0].i = int32_t(db_.Nodes().size());
    return {};
  };
  // A defined node without configuration in the seed answers an empty one.
  h[76] = [this](const CallInfo&, ServerCall& c) -> R {
    std::vector<int32_t> nodes = db_.Nodes();
    if (!std::binary_search(nodes.begin(), nodes.end(), c.args[0].i)) return {kInvalidNode, 0};
    Out(c, 1, site_.NodeConfig(c.args[0].i).value_or(TNodeConfig{}));
    return {};
  };
  // The state of a node: the holder's last SetNodeInfo record with its
  // status, user and activity laid over; all zero (idle) when nobody holds it.
  auto nodeState = [this](int32_t node, TNodeInfo& out) -> uint32_t {
    std::vector<int32_t> nodes = db_.Nodes();
    if (!std::binary_search(nodes.begin(), nodes.end(), node)) return kInvalidNode;
    out = TNodeInfo{};
    std::lock_guard lk(mu_);
    LapseNodes();
    auto held = nodes_.find(node);
    if (held == nodes_.end()) return 0;
    auto it = sessions_.find(held->second);
    auto s = it == sessions_.end() ? nullptr : it->second.lock();
    if (!s) return 0;
    if (s->nodeInfo.size() == sizeof out) std::memcpy(&out, s->nodeInfo.data(), sizeof out);
    out.Status = s->nodeStatus;
    if (s->login == 2 && s->userRecord.size() >= sizeof(TUserRecord))
      std::memcpy(&out.User, s->userRecord.data() + offsetof(TUserRecord, User), sizeof out.User);
    std::memset(out.Activity, 0, sizeof out.Activity);
    std::memcpy(out.Activity, s->activity.data(), std::min(s->activity.size(), sizeof out.Activity - 1));
    return 0;
  };
  h[77] = [nodeState](const CallInfo&, ServerCall& c) -> R {
    TNodeInfo n;
    uint32_t st = nodeState(c.args[0].i, n);
    if (st == 0) Out(c, 1, n);
    return {st, 0};
  };
  h[78] = [this, nodeState](const CallInfo&, ServerCall& c) -> R {
    int32_t node = 0;
    {
      std::lock_guard lk(mu_);
      LapseNodes();
      auto it = sessions_.find(uint32_t(c.args[0].i));
      auto s = it == sessions_.end() ? nullptr : it->second.lock();
      if (!s) return {kInvalidConnectionId, 0};
      node = s->node;
    }
    if (node <= 0) return {kInvalidNode, 0};
    TNodeInfo n;
    uint32_t st = nodeState(node, n);
    if (st == 0) Out(c, 1, n);
    return {st, 0};
  };
  h[79] = [this, nodeState](const CallInfo&, ServerCall& c) -> R {
    int32_t node = 0;
    {
      std::lock_guard lk(mu_);
      LapseNodes();
      for (auto& [n, id] : nodes_) {
        auto it = sessions_.find(id);
        auto s = it == sessions_.end() ? nullptr : it->second.lock();
        if (!s || s->login != 2 || s->userRecord.size() < sizeof(TUserRecord)) continue;
        std::string name = Field(reinterpret_cast<const char*>(s->userRecord.data()) + offsetof(TUserRecord, User) +
                                     offsetof(TUserNameRec, Name),
                                 sizeof(TUserNameRec::Name));
        if (SameUserName(name, c.args[0].text)) {
          node = n;
          break;
        }
      }
    }
    if (node <= 0) return {kUserNotFound, 0};
    TNodeInfo n;
    uint32_t st = nodeState(node, n);
    if (st == 0) Out(c, 1, n);
    return {st, 0};
  };
  // Nodes start, start + 1, ...: every one must be defined.
  h[80] = [nodeState](const CallInfo&, ServerCall& c) -> R {
    const int32_t start = c.args[0].i, n = c.args[1].i;
    for (int32_t k = 0; k < n; ++k) {
      TNodeInfo info;
      if (int64_t(start) + k > INT32_MAX) return {kInvalidNode, 0};
      uint32_t st = nodeState(start + k, info);
      if (st != 0) return {st, 0};
      std::memcpy(c.args[2].data.data() + size_t(k) * sizeof info, &info, sizeof info);
    }
    c.args[2].filled = uint32_t(n);
    return {};
  };
  h[81] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> R {
    TNodeInfo n = In<TNodeInfo>(c, 0);
    std::lock_guard lk(mu_);
    LapseNodes();
    if (s.node <= 0) return {kInvalidNode, 0};
    s.nodeInfo.assign(c.args[0].data.begin(), c.args[0].data.end());
    s.nodeStatus = n.Status;
    s.activity = Field(n.Activity, sizeof n.Activity);
    return {};
  });
  h[82] = ctx([this](const CallInfo&, Session& s, ServerCall& c) -> R {
    std::lock_guard lk(mu_);
    LapseNodes();
    if (s.node <= 0) return {kInvalidNode, 0};
    s.activity = c.args[0].text.substr(0, sizeof(TNodeInfo::Activity) - 1);
    return {};
  });

  // ---- file records ----
  // The uploader's id comes from the host's users by name; a name that is
  // no host user gets 0.
  auto uploaderId = [this](TFileRecord& f) {
    std::string name = Field(f.Uploader.Name, sizeof f.Uploader.Name);
    std::optional<UserRow> u = name.empty() ? std::nullopt : db_.UserByName(name);
    f.Uploader.UserId = u ? u->id : 0;
  };
  // File records are the system's: the TIC processor files them and the
  // file request processor trusts their password and offline flag, both
  // under the system login. Only that login and the sysop add, change and
  // delete them; anyone else is refused, logged.
  auto mayChange = [this](Session& s, const char* act, const TFileRecord& f) {
    std::lock_guard lk(mu_);
    if (SystemRights(s)) return true;
    Refused(s, "a change of file records",
            std::string(act) + " " + Field(f.FileName, sizeof f.FileName) + " in file area " + std::to_string(f.Area) +
                ": only the system login and the sysop add, change and delete file records",
            RefusalLog::kBurst);
    return false;
  };
  // A record as the caller sees it: the request password only for the
  // system login and the sysop, who set it.
  auto shown = [this](Session& s, TFileRecord f) {
    std::lock_guard lk(mu_);
    if (!SystemRights(s)) std::memset(f.Password, 0, sizeof f.Password);
    return f;
  };
  h[83] = ctx([this, uploaderId, mayChange](const CallInfo&, Session& s, ServerCall& c) -> R {
    TFullFileRecord rec = In<TFullFileRecord>(c, 0);
    if (!mayChange(s, "adding", rec.File)) return {kAccessDenied, 0};
    uploaderId(rec.File);
    FileBase::Status st = files_.Add(rec, NowFiletime());
    if (st == FileBase::Status::Ok) Out(c, 0, rec);
    return {FileStatus(st), 0};
  });
  // The option is the caller's (the importer sends -1); the record goes
  // either way and the file itself stays in the area's directory.
  h[84] = ctx([this, mayChange](const CallInfo&, Session& s, ServerCall& c) -> R {
    const TFileRecord rec = In<TFileRecord>(c, 0);
    if (!mayChange(s, "deleting", rec)) return {kAccessDenied, 0};
    return {FileStatus(files_.Delete(rec)), 0};
  });
  h[86] = ctx([this, shown](const CallInfo&, Session& s, ServerCall& c) -> R {
    auto r = files_.ById(c.args[0].i);
    if (!r) return {kRecordNotFound, 0};
    Out(c, 1, shown(s, r->File));
    return {};
  });
  auto answer = [shown](Session& s, ServerCall& c, size_t rec, const std::optional<TFullFileRecord>& r) -> R {
    if (!r) return {kRecordNotFound, 0};
    Out(c, rec, shown(s, r->File));
    c.args[rec + 1].i = r->File.RecordId;
    return {};
  };
  for (bool search : {false, true}) {
    h[search ? 100 : 87] = ctx([this, answer, search](const CallInfo&, Session& s, ServerCall& c) -> R {
      return answer(s, c, 2, files_.ByAreaName(c.args[0].i, c.args[1].text, search));
    });
    h[search ? 101 : 88] = ctx([this, answer, search](const CallInfo&, Session& s, ServerCall& c) -> R {
      int64_t t;
      std::memcpy(&t, c.args[1].data.data(), 8);
      return answer(s, c, 2, files_.ByAreaDate(c.args[0].i, t, search));
    });
    h[search ? 102 : 89] = ctx([this, answer, search](const CallInfo&, Session& s, ServerCall& c) -> R {
      return answer(s, c, 2, files_.ByAreaName(c.args[1].i, c.args[0].text, search));
    });
    h[search ? 103 : 90] = ctx([this, answer](const CallInfo&, Session& s, ServerCall& c) -> R {
      return answer(s, c, 1, files_.ByUploader(c.args[0].i));
    });
  }
  for (bool last : {false, true}) {
    h[last ? 93 : 91] = ctx([this, last, shown](const CallInfo&, Session& s, ServerCall& c) -> R {
      TFullFileRecord r;
      FileBase::Status st = files_.Edge(c.args[0].i, last, r);
      if (st != FileBase::Status::Ok) return {FileStatus(st), 0};
      Out(c, 1, shown(s, r.File));
      c.args[2].i = r.File.RecordId;
      return {};
    });
    h[last ? 95 : 94] = ctx([this, last, shown](const CallInfo&, Session& s, ServerCall& c) -> R {
      TFullFileRecord r;
      FileBase::Status st = files_.Step(c.args[0].i, c.args[2].i, !last, r);
      if (st != FileBase::Status::Ok) return {FileStatus(st), 0};
      Out(c, 1, shown(s, r.File));
      c.args[2].i = r.File.RecordId;
      return {};
    });
  }
  h[92] = ctx([this, shown](const CallInfo&, Session& s, ServerCall& c) -> R {
    auto r = files_.ById(c.args[0].i);
    if (!r) return {kRecordNotFound, 0};
    r->File = shown(s, r->File);
    Out(c, 1, *r);
    return {};
  });
  h[96] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    c.args[0].i = files_.Total();
    return {};
  });
  h[97] = ctx([this](const CallInfo&, Session&, ServerCall& c) -> R {
    c.args[1].i = files_.TotalInArea(c.args[0].i);
    return {};
  });
  // A download is counted for whoever downloads; the record is answered as
  // any read is.
  h[99] = ctx([this, shown](const CallInfo&, Session& s, ServerCall& c) -> R {
    auto r = files_.CountDownload(c.args[0].i, c.args[1].text, NowFiletime());
    if (!r) return {kRecordNotFound, 0};
    Out(c, 2, shown(s, r->File));
    return {};
  });
  for (bool full : {false, true}) {
    h[full ? 105 : 104] = ctx([this, full, uploaderId, mayChange](const CallInfo&, Session& s, ServerCall& c) -> R {
      TFullFileRecord rec{};
      std::memcpy(&rec, c.args[0].data.data(), full ? sizeof(TFullFileRecord) : sizeof(TFileRecord));
      if (!mayChange(s, "changing", rec.File)) return {kAccessDenied, 0};
      uploaderId(rec.File);
      FileBase::Status st = files_.Update(rec, full);
      if (st != FileBase::Status::Ok) return {FileStatus(st), 0};
      std::memcpy(c.args[0].data.data(), &rec, full ? sizeof(TFullFileRecord) : sizeof(TFileRecord));
      return {};
    });
  }

  // ---- connection information, user count ----
  // Connection `index` in the order the contexts were created: its index,
  // connection id, node and login (0 nobody, 1 the system, 2 a user), the
  // peer, the computer name at 100, the program given at creation at 120,
  // the user id at 380 and the user. After the last: INVALID_INDEX. An
  // administrative service: every client's address, Unix user and login is
  // for the system login (the startup utility, the operator's check) and the
  // sysop alone.
  h[186] = ctx([this](const CallInfo&, Session& self, ServerCall& c) -> R {
    const int32_t index = c.args[0].i;
    std::lock_guard lk(mu_);
    if (!SystemRights(self)) {
      Refused(self, "the connection list", "only the system login and the sysop may see it");
      return {kAccessDenied, 0};
    }
    if (index < 0) return {kInvalidIndex, 0};
    LapseNodes();
    int32_t k = 0;
    for (auto& [id, w] : sessions_) {
      auto s = w.lock();
      if (!s || s->closed) continue;
      if (k++ != index) continue;
      TConnectionInfo info{};
      info.Values0[0] = index;
      info.Values0[1] = int32_t(s->connectionId);
      info.Values0[2] = s->node;
      info.Values0[3] = s->login;
      std::snprintf(info.Text20, sizeof info.Text20, "%s", s->peer.c_str());
      std::snprintf(info.ComputerName, sizeof info.ComputerName, "%s", s->computer.c_str());
      std::snprintf(info.Path120, sizeof info.Path120, "%s", s->program.c_str());
      if (s->login == 2 && s->userRecord.size() >= sizeof(TUserRecord)) {
        info.Value380 = s->userId;
        std::memcpy(&info.User, s->userRecord.data() + offsetof(TUserRecord, User), sizeof info.User);
      }
      Out(c, 1, info);
      return {};
    }
    return {kInvalidIndex, 0};
  });
  // The most users the host takes at once: one per node.
  h[193] = [this](const CallInfo&, ServerCall& c) -> R {
    c.args[0].i = int32_t(db_.Nodes().size());
    return {};
  };
}

}  // namespace qohost
