// What the tests of the mailer, modem, event and poll setups share: a system
// directory of their own (SystemDir() points there), the database engine, a
// configuration document that writes nothing by itself, byte images built
// from offset tables, and pictures of windows.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "common/cfglib.h"
#include "common/isam/btinit.h"
#include "config/core/configdoc.h"
#include "gui/tests/guiapp.h"
#include "tests/support/guiseams.h"
#include "tests/support/kztest.h"

namespace setuptest {

class NoUi : public TConfigDocUi {
 public:
  void Message(const std::string& t) override { said.push_back(t); }
  void Error(const std::string& t) override { said.push_back(t); }
  bool WarningIgnored(const std::string&) override { return true; }
  bool AskYesNo(const std::string&) override { return false; }
  int AskYesNoCancel(const std::string&) override { return 2; }
  std::vector<std::string> said;
};

class SetupDir : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ASSERT_TRUE(SetRootDir(dir.path() + "/"));
    std::filesystem::create_directories(Sys());
    ASSERT_TRUE(SetSystemDir(Sys()));
    ASSERT_TRUE(BtInitStart()) << BtInitError;
    doc = std::make_unique<KZConfigDoc>(ui, TConfigDocHost{});
    ASSERT_TRUE(FillConfigDefaults(doc->Config(), dir.path() + "/"));
  }
  void TearDown() override { BtInitStop(); }
  std::string Sys() const { return dir.path() + "/SYSTEM/"; }
  std::string Read(const std::string& name) const { return kztest::ReadFile(Sys() + name); }
  template <typename Rec>
  void WriteRecords(const std::string& name, const std::vector<Rec>& recs) const {
    std::string bytes(recs.size() * sizeof(Rec), '\0');
    if (!recs.empty()) std::memcpy(bytes.data(), static_cast<const void*>(recs.data()), bytes.size());
    kztest::WriteFile(Sys() + name, bytes);
  }
  template <typename Rec>
  std::vector<Rec> ReadRecords(const std::string& name) const {
    const std::string bytes = Read(name);
    std::vector<Rec> recs(bytes.size() / sizeof(Rec));
    if (!recs.empty()) std::memcpy(static_cast<void*>(recs.data()), bytes.data(), recs.size() * sizeof(Rec));
    return recs;
  }

  kztest::TempDir dir{"kzsetup"};
  NoUi ui;
  std::unique_ptr<KZConfigDoc> doc;
};

// A record image written field by field from an offset table: little-endian
// numbers and short strings (length byte, the text, zeros to the capacity).
class Image {
 public:
  explicit Image(size_t size) : bytes_(size, '\0') {}
  explicit Image(std::string bytes) : bytes_(std::move(bytes)) {}
  Image& U8(size_t at, uint8_t v) {
    bytes_.at(at) = static_cast<char>(v);
    return *this;
  }
  Image& U16(size_t at, uint16_t v) { return U8(at, uint8_t(v)).U8(at + 1, uint8_t(v >> 8)); }
  Image& U32(size_t at, uint32_t v) { return U16(at, uint16_t(v)).U16(at + 2, uint16_t(v >> 16)); }
  Image& Str(size_t at, size_t capacity, const std::string& text) {
    U8(at, uint8_t(text.size()));
    for (size_t i = 0; i < capacity; ++i) U8(at + 1 + i, i < text.size() ? uint8_t(text[i]) : 0);
    return *this;
  }
  // A TFullAddr: four words and the domain as String[25].
  Image& Addr(size_t at, uint16_t zone, uint16_t net, uint16_t node, uint16_t point, const std::string& domain) {
    U16(at, zone).U16(at + 2, net).U16(at + 4, node).U16(at + 6, point);
    return Str(at + 8, 25, domain);
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The first offset where two images differ, for the failure message.
inline std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "offset " + std::to_string(i) + ": " + std::to_string(uint8_t(got[i])) + " instead of " +
             std::to_string(uint8_t(want[i]));
  return "none";
}

// A picture of a window (not modal) into build/test-shots/config.
inline std::string Shot(QWidget* w, const std::string& name) {
  std::string file = name;
  for (char& c : file)
    if (c == ' ' || c == '/' || c == '(' || c == ')') c = '_';
  const std::string path = kztest::ShotsDir("config") + "/" + file + ".png";
  return w->grab().save(QString::fromStdString(path), "PNG") ? path : std::string();
}

}  // namespace setuptest
