// The dialogs' harness: a host server in this process seeded with two conference
// groups, a reader user and the system; the test thread logged in as that user
// through the client library, the settings' user part filled as the reader fills
// it; its own registry, user directory and pictures per test.
//
// Messages are posted, changed and deleted as the system on a thread of its own
// (AsSystem), since the test thread's context is the user's.
#pragma once
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QTreeWidget>
#include <QWidget>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/qoapi.h"
#include "gui/colwidths.h"
#include "gui/testseams.h"
#include "gui/tests/guiapp.h"
#include "hostclient/qosrv.h"
#include "hostclient/qosrvdata.h"
#include "hostserver/tests/hosttest.h"
#include "platform/lasterror.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"
#include "tests/support/owndirs.h"
#include "tools/editglob.h"
#include "tools/editglobqt.h"

namespace dlgtest {

// One registry and docs directory per test; the local endpoints in a directory
// of this program's.
[[maybe_unused]] inline const bool kOwnDirs = [] {
  hosttest::MakeHostTestDir();
  return kztest::InstallOwnDirectories("kz_toolsdlg");
}();

inline constexpr int32_t kReader = 3;
inline constexpr const char* kReaderName = "Jo Reader";

// Conferences 0..14: 0..12 in group 0 ("Main"), 13 and 14 in group 1 ("Local").
inline std::string Seed(const std::string& dir) {
  hosttest::WriteFile(dir + "/secret.txt", "tarn-secret\n");
  std::string confs;
  for (int i = 0; i <= 14; ++i) {
    if (i) confs += ",\n    ";
    confs += "{\"number\": " + std::to_string(i) + ", \"name\": \"Conference " + std::to_string(i) +
             (i == 5 ? " Backup" : "") + "\", \"group\": " + (i >= 13 ? "1" : "0") + "}";
  }
  return R"({
  "system": {"name": "Tarnhaven test", "sysop": "Sys Op", "secret_file": "secret.txt"},
  "users": [
    {"id": 1, "name": "Sys Op", "password": "hello", "security": "Sysop"},
    {"id": 3, "name": "Jo Reader", "password": "reader", "security": "Users"},
    {"id": 4, "name": "Al Other", "password": "other", "security": "Users"}
  ],
  "nodes": [1, 2],
  "computers": [{"name": "STATION1", "path1": "/srv/host"}],
  "profiles": [{"name": "Sysop", "objects": [{"id": 16777243, "flags": 7}]}, {"name": "Users", "objects": []}],
  "conference_groups": [{"number": 0, "name": "Main"}, {"number": 1, "name": "Local"}],
  "conferences": [
    )" + confs + R"(
  ]
})";
}

// A message header from FROM to TO (user id 0 unless the reader).
inline TMsgHeader Header(int32_t conf, const std::string& from, const std::string& to, const std::string& subject) {
  TMsgHeader h{};
  h.Conference = conf;
  std::strncpy(h.From.Name, from.c_str(), sizeof h.From.Name - 1);
  std::strncpy(h.To.Name, to.c_str(), sizeof h.To.Name - 1);
  if (to == kReaderName) h.To.UserId = kReader;
  std::strncpy(h.Subject, subject.c_str(), sizeof h.Subject - 1);
  h.MessageTime = (TFileTime(0x01DA0000) << 32);
  return h;
}

// What the reader's result list draws cut of its numbers (after their check
// boxes) and dates, one line each.
inline std::string CutResultTexts(QTreeWidget* list) {
  std::string cut;
  for (int c : {0, 1}) {
    if (HeaderTextWidth(list->header(), c) > list->columnWidth(c)) cut += "header " + std::to_string(c) + "\n";
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      const QString text = list->topLevelItem(i)->text(c);
      if (CellTextWidth(list, text, c == 0) > list->columnWidth(c))
        cut += text.toStdString() + " in " + std::to_string(list->columnWidth(c)) + "\n";
    }
  }
  return cut;
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    SetBrakkenErrorMode(0);
    SetBrakkenThreadContext(nullptr);
    hosttest::SetRegistryText("SystemPassword", "tarn-secret");
    hosttest::WriteFile(srv.dir + "/seed.json", SeedJson(srv.dir));
    ASSERT_EQ(srv.Start(), "");
    binding = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(srv.server->TcpPort()) + "]";
    ASSERT_EQ(QosrvConnectBinding(nullptr, binding.c_str()), 1) << std::hex << plat::GetLastError();
    ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
    TUserRecord rec{};
    ASSERT_EQ(LoginUser(kReader, "reader", &rec), 1) << std::hex << plat::GetLastError();
    // The settings as the reader has them after its login.
    UseQtScreenForSettings();
    LoadEditorOptions(EditorOptions);
    EditorOptions.UserRecord = rec;
    EditorOptions.UserName = rec.User;
    EditorOptions.UserNameText = rec.User.Name;
    UserPath = work / "Users/JoReader/";
    std::filesystem::create_directories(UserPath);
    AdminDir = work.path();
    HeaderFilters.clear();
    std::filesystem::create_directories(work / "folders");
    // The help pages of the build, for the Help commands.
    setenv("KZ_DOCS_DIR", (std::string(KZ_BIN_DIR) + "/../docs").c_str(), 1);
  }
  void TearDown() override {
    if (!cwdBefore_.empty()) std::filesystem::current_path(cwdBefore_);
    if (GetBrakkenThreadContext()) BrakkenServerDeleteContext();
    QosrvDisconnect();
    SetBrakkenThreadContext(nullptr);
    SetScreenHeightSource(nullptr);
    EditorOptions = TEditorOptions{};
    HeaderFilters.clear();
    UserPath = "Users/";
    AdminDir.clear();
  }

  // The host's seed; a test of its own conferences gives its own.
  virtual std::string SeedJson(const std::string& dir) { return Seed(dir); }

  // Runs FN on a thread of its own logged in as the system.
  void AsSystem(const std::function<void()>& fn) {
    std::thread t([&] {
      SetBrakkenThreadContext(nullptr);
      ASSERT_EQ(BrakkenServerCreateContext(), 1) << std::hex << plat::GetLastError();
      ASSERT_EQ(LoginSystem(), 1) << std::hex << plat::GetLastError();
      fn();
      BrakkenServerDeleteContext();
    });
    t.join();
  }
  // The text of message ID of CONF as the host keeps it.
  std::string HostText(int32_t conf, int32_t id) {
    std::string text;
    AsSystem([&] {
      std::vector<char> buf(1 << 16);
      uint32_t len = 0;
      EXPECT_EQ(GetText(HostMessagePath(uint32_t(conf), uint32_t(id)).c_str(), buf.data(), uint32_t(buf.size()), &len),
                1);
      text.assign(buf.data(), len);
    });
    return text;
  }
  // Posts COUNT messages to CONF (subjects "Message n"); the ids.
  std::vector<int32_t> Post(int32_t conf, int count, const std::function<void(int n, TMsgHeader&)>& shape = {}) {
    std::vector<int32_t> ids;
    AsSystem([&] {
      for (int n = 1; n <= count; ++n) {
        TMsgHeader h = Header(conf, "Al Other", "All", "Message " + std::to_string(n));
        if (shape) shape(n, h);
        EXPECT_EQ(AddMessage(&h, "text"), 1) << std::hex << plat::GetLastError();
        ids.push_back(h.MessageId);
      }
    });
    return ids;
  }
  // Posts one message with TEXT, shaped by SHAPE; its id.
  int32_t PostText(int32_t conf, const std::string& from, const std::string& to, const std::string& subject,
                   const std::string& text, const std::function<void(TMsgHeader&)>& shape = {}) {
    int32_t id = 0;
    AsSystem([&] {
      TMsgHeader h = Header(conf, from, to, subject);
      if (shape) shape(h);
      EXPECT_EQ(AddMessage(&h, text.c_str()), 1) << std::hex << plat::GetLastError();
      id = h.MessageId;
    });
    return id;
  }
  void Delete(int32_t conf, const std::vector<int32_t>& ids) {
    AsSystem([&] {
      for (int32_t id : ids) {
        TMsgHeader h{};
        h.Conference = conf;
        h.Key = h.MessageId = id;
        EXPECT_EQ(DeleteMessage(&h), 1) << std::hex << plat::GetLastError();
      }
    });
  }
  // Saves a picture of W into build/test-shots/toolsdlg/NAME.png.
  static void Shot(QWidget* w, const std::string& name) {
    QApplication::processEvents();
    const std::string path = kztest::ShotsDir("toolsdlg") + "/" + name + ".png";
    ASSERT_TRUE(w->grab().save(QString::fromStdString(path))) << path;
  }

  // Draws GRID's rows now, after the events a window would have handled.
  static void Repaint(QAbstractItemView* grid) {
    QApplication::processEvents();
    grid->viewport()->repaint();
  }
  // The picture of one page of a window with a PageControl.
  template <class Form>
  static void PageShot(Form& f, int page, const std::string& name) {
    f.PageControl->setCurrentIndex(page);
    Shot(&f, name);
  }

  // For windows that write into the current directory: the test's own
  // directory is current until TearDown.
  void WorkInTestDir() {
    cwdBefore_ = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
  }

  kztest::TempDir work{"toolsdlg"};
  hosttest::LocalServer srv{"dialogs"};
  std::string binding;

 private:
  std::filesystem::path cwdBefore_;
};

}  // namespace dlgtest
