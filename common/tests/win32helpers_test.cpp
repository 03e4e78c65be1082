// Windows helpers: operating-system family, environment reader, version records,
// window positions and the single running copy.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/doslib.h"
#include "common/formpos.h"
#include "common/hosthome.h"
#include "common/tests/test_util.h"
#include "common/verlib.h"
#include "common/win32lib.h"
#include "common/wmrunlib.h"
#include "kzversion.h"
#include "platform/clock.h"
#include "platform/names.h"
#include "platform/registry.h"

namespace {

// The two pointers are read after the failed bind, so they must be null then; code that calls
// through ToolHelpApi has to test an entry first.
TEST(Win32Lib, ThisSystemIsOfTheNtFamily) {
  EXPECT_TRUE(IsWindowsNT());
  EXPECT_FALSE(IsWindows9x());
  EXPECT_FALSE(BindToolHelpApi());
  EXPECT_EQ(ToolHelpApi.CreateToolhelp32Snapshot, nullptr);
  EXPECT_EQ(ToolHelpApi.GetDiskFreeSpaceExA, nullptr);
}

// The limit is a refusal and not a cut: 254 characters come back whole, 255 come back as an empty
// text. An empty result therefore stands alike for an unset, an empty and an overlong variable.
TEST(DosLib, GetEnvVarTakesAtMost254Characters) {
  struct {
    size_t len;
    bool whole;
  } cases[] = {{0, true}, {1, true}, {254, true}, {255, false}, {300, false}};
  for (const auto& c : cases) {
    std::string v(c.len, 'x');
    setenv("KZ_TEST_ENV", v.c_str(), 1);
    EXPECT_EQ(GetEnvVar("KZ_TEST_ENV"), c.whole ? v : "") << c.len;
    EXPECT_EQ(GetEnvVarP("KZ_TEST_ENV"), c.whole ? v : "") << c.len;
  }
  unsetenv("KZ_TEST_ENV");
  EXPECT_EQ(GetEnvVar("KZ_TEST_ENV"), "");
  EXPECT_EQ(GetEnvVarP(nullptr), "");
}

// A minimal little-endian ELF64 file holding our version note, in a PT_NOTE segment
// or (phdrs false) only in a SHT_NOTE section.
std::string ElfWithNote(uint32_t ms, uint32_t ls, bool phdrs, uint32_t type = 0x31565A4Bu) {
  // The note has 12 bytes of header (name size 3, descriptor size 8, type), the name "KZ" with its
  // zero byte padded to 4, then ms at 16 and ls at 20.
  std::string note(24, '\0');
  uint32_t head[3] = {3, 8, type};
  memcpy(&note[0], head, 12);
  memcpy(&note[12], "KZ", 3);
  memcpy(&note[16], &ms, 4);
  memcpy(&note[20], &ls, 4);
  Elf64_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  // Room for the program header and both section headers is kept in either form, so the note lies
  // at 64 + 56 + 2 * 64 = 248 and the file has 272 bytes. The damage test below depends on these
  // offsets.
  uint64_t noteAt = sizeof eh + sizeof(Elf64_Phdr) + 2 * sizeof(Elf64_Shdr);
  std::string out(noteAt, '\0');
  out += note;
  if (phdrs) {
    eh.e_phoff = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 1;
    Elf64_Phdr ph{};
    ph.p_type = PT_NOTE;
    ph.p_offset = noteAt;
    ph.p_filesz = note.size();
    memcpy(&out[sizeof eh], &ph, sizeof ph);
  } else {
    eh.e_shoff = sizeof eh + sizeof(Elf64_Phdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 2;
    Elf64_Shdr sh{};
    sh.sh_type = SHT_NOTE;
    sh.sh_offset = noteAt;
    sh.sh_size = note.size();
    // ELF reserves entry 0 of a section table as the null section, so the note goes into entry 1,
    // at 120 + 64 = 184, and entry 0 stays zero.
    memcpy(&out[eh.e_shoff + sizeof sh], &sh, sizeof sh);
  }
  // The header is copied last because the branches above still fill in its table offsets and
  // counts.
  memcpy(&out[0], &eh, sizeof eh);
  return out;
}

TEST(VerLib, VersionRecordsOfOurFiles) {
  const std::string own = std::to_string(KZ_VERSION_MAJOR) + "." + std::to_string(KZ_VERSION_MINOR) + "." +
                          std::to_string(KZ_VERSION_PATCH) + "." + std::to_string(KZ_VERSION_BUILD);
  EXPECT_EQ(FileVersionText(""), own);
  // The record compiled into this program and into the platform library.
  EXPECT_EQ(FileVersionText(plat::ProgramPath()), own);
  EXPECT_EQ(FileVersionText(std::string(KZ_BIN_DIR) + "/libkzplatform.so"), own);
  EXPECT_EQ(FileVersionText(std::string(KZ_BIN_DIR) + "/platform_helper_instance"), own);

  kztest::TempDir dir;
  auto put = [&](const std::string& name, const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // before the path reaches the reader. Writing a std::string also keeps the zero bytes of the
    // image.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  TFileVersionRec r;
  // Each 32-bit word holds two numbers, high half first: 0x00030002 is 3.2 and 0x00050007 is 5.7.
  ASSERT_TRUE(VerQueryFileVersion(put("seg", ElfWithNote(0x00030002, 0x00050007, true)), r));
  EXPECT_EQ(r.Major, 3u);
  EXPECT_EQ(r.Minor, 2u);
  EXPECT_EQ(r.Release, 5u);
  EXPECT_EQ(r.Build, 7u);
  EXPECT_EQ(FileVersionText(put("sec", ElfWithNote(0xffff0000, 0x0001ffff, false))), "65535.0.1.65535");
  // Files without a version record.
  EXPECT_EQ(FileVersionText(put("othernote", ElfWithNote(1, 1, true, 0x1234))), "");
  EXPECT_EQ(FileVersionText(put("text", "REGEDIT4\n")), "");
  EXPECT_EQ(FileVersionText(put("empty", "")), "");
  EXPECT_EQ(FileVersionText(dir / "missing"), "");
  EXPECT_EQ(FileVersionText(dir.path()), "");
  if (access("/bin/true", R_OK) == 0) {
    EXPECT_EQ(FileVersionText("/bin/true"), "");
  }
}

TEST(VerLib, DamagedFilesGiveNoVersionAndNoCrash) {
  kztest::TempDir dir;
  const std::string good = ElfWithNote(0x00010002, 0x00030004, true);
  std::vector<std::string> damaged;
  // The cuts fall after the magic, inside the 64-byte header, one byte before its end, at its end,
  // inside the program header (64 to 119) and one byte before the end of the note.
  for (size_t cut : {4ul, 20ul, 63ul, 64ul, 100ul, good.size() - 1}) damaged.push_back(good.substr(0, cut));
  // Header fields pointing anywhere: program header offset and count, note sizes.
  for (size_t at : {32ul, 56ul, 54ul, 64 + 32ul, 64 + 8ul}) {
    for (unsigned char v : {0x00, 0x7f, 0xff}) {
      std::string d = good;
      d[at] = static_cast<char>(v);
      d[at + 1] = static_cast<char>(v);
      damaged.push_back(d);
    }
  }
  std::string hugeNote = good;
  // Added to the 12-byte note header and the 4-byte name, this size gives 0x100000000, which wraps
  // to 0 in 32 bits; a bounds check in that width would let it pass.
  uint32_t big = 0xfffffff0u;
  memcpy(&hugeNote[good.size() - 24 + 4], &big, 4);  // descsz
  damaged.push_back(hugeNote);
  for (size_t i = 0; i < damaged.size(); ++i) {
    std::string path = dir / ("d" + std::to_string(i));
    std::ofstream(path, std::ios::binary) << damaged[i];
    TFileVersionRec r;
    bool ok = VerQueryFileVersion(path, r);
    if (ok) {
      EXPECT_EQ(FileVersionText(path), "1.2.3.4") << i;  // a byte that did not matter
    }
  }
  std::string cutShort = dir / "short";
  std::ofstream(cutShort, std::ios::binary) << good.substr(0, 100);
  EXPECT_EQ(FileVersionText(cutShort), "");
}

// The numbers run top, left, width, height, state. On the 1024 by 768 screen 700 + 300 passes the
// bottom, so top becomes 768 - 300 = 468, and 900 + 400 passes the right edge, so left becomes
// 1024 - 400 = 624. A width of 5000 is cut to 1024, which leaves only 0 for left.
TEST(FormPos, StoredPositionsAndTheScreen) {
  struct Case {
    const char* stored;
    bool systemPlaced;
    TFormPlace before, after;
    bool result;
  } cases[] = {
      {"10 20 800 600 0", false, {1, 2, 3, 4, 0}, {10, 20, 800, 600, 0}, true},
      {"10 20 5000 600 0", false, {}, {10, 0, 1024, 600, 0}, true},
      {"10 20 5000 600 2", false, {}, {10, 20, 5000, 600, 2}, true},     // maximised: no fitting
      {"10 20 5000 600 1", false, {}, {10, 20, 5000, 600, 1}, true},
      {"700 900 400 300 0", false, {}, {468, 624, 400, 300, 0}, true},   // pushed back from both edges
      {"10 x 800 y", false, {5, 6, 7, 8, 0}, {10, 6, 800, 8, 0}, true},  // words that are no number keep
      {"10 20 800 600 -1", false, {0, 0, 0, 0, 2}, {10, 20, 800, 600, 2}, true},
      {"10 20 800 600 7", false, {0, 0, 0, 0, 0}, {10, 20, 800, 600, 0}, true},
      {"10 20", false, {0, 0, 300, 200, 0}, {10, 20, 300, 200, 0}, true},
      {"", true, {50, 60, 300, 200, 0}, {0, 0, 300, 200, 0}, false},
      {"", false, {50, 60, 300, 200, 0}, {50, 60, 300, 200, 0}, false},
      {"", false, {700, 900, 2000, 200, 0}, {568, 0, 1024, 200, 0}, false},
  };
  // The result says whether a stored text was used, not whether the place changed. With an empty
  // text it is false, yet a place that is too wide or too far out is still fitted, and a
  // system-placed form gets the corner 0 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TFormPlace p = c.before;
    EXPECT_EQ(ApplyFormPosition(c.stored, p, 1024, 768, c.systemPlaced), c.result);
    EXPECT_EQ(FormPositionText(p), FormPositionText(c.after));
  }
}

TEST(FormPos, SavedAndRestoredThroughTheRegistry) {
  kztest::TempDir dir;
  // The environment is shared by the whole test program, while this directory goes away with dir,
  // so the variable has to be unset at the end.
  setenv("KZ_REGISTRY_DIR", dir.path().c_str(), 1);
  TFormPlace p{10, 20, 800, 600, 0};
  EXPECT_TRUE(SaveFormPosition("KZOnline\\node1", p));
  EXPECT_FALSE(SaveFormPosition("", p));
  {
    plat::RegKey k;
    ASSERT_EQ(k.Open(plat::HKEY_LOCAL_MACHINE, "Software\\Quillbrook\\Vantorim Ravelo\\KZOnline\\node1"), 0u);
    std::string v;
    EXPECT_EQ(plat::RegGetString(k.Handle(), "WindowPosition", &v), 0u);
    EXPECT_EQ(v, "10 20 800 600 0");
  }
  TFormPlace q{1, 1, 100, 100, 0};
  // Key names compare without case, so the other spelling finds the same value.
  EXPECT_TRUE(RestoreFormPosition("kzonline\\NODE1", q, 1024, 768, false));
  EXPECT_EQ(FormPositionText(q), "10 20 800 600 0");
  TFormPlace none{5, 5, 100, 100, 0};
  // A value that was never stored acts like an empty text: the result is false and the
  // system-placed form moves to 0 0. The unreadable registry below must not have that effect.
  EXPECT_FALSE(RestoreFormPosition("KZEcho", none, 1024, 768, true));
  EXPECT_EQ(FormPositionText(none), "0 0 100 100 0");
  EXPECT_FALSE(RestoreFormPosition("", none, 1024, 768, true));

  // A registry that cannot be read leaves the form alone, even one the system places.
  std::ofstream(dir / "HKEY_LOCAL_MACHINE.reg", std::ios::trunc) << "not a registry\n";
  TFormPlace kept{5, 5, 100, 100, 0};
  EXPECT_FALSE(RestoreFormPosition("KZOnline\\node1", kept, 1024, 768, true));
  EXPECT_EQ(FormPositionText(kept), "5 5 100 100 0");
  EXPECT_FALSE(SaveFormPosition("KZOnline\\node1", p));
  unsetenv("KZ_REGISTRY_DIR");
}

TEST(HostHomeDir, ReadWithItsSeparatorAndWrittenBack) {
  kztest::TempDir dir;
  setenv("KZ_REGISTRY_DIR", dir.path().c_str(), 1);
  std::string home = "unchanged";
  // Nothing is stored yet, so the default is used and the call still succeeds. An empty home gets
  // no separator, since a lone "/" would name the root directory.
  EXPECT_TRUE(ReadHostHomeDir("", home));
  EXPECT_EQ(home, "");
  EXPECT_TRUE(ReadHostHomeDir("/srv/qo", home));
  EXPECT_EQ(home, "/srv/qo/");
  struct Case {
    const char* stored;
    const char* read;
  } cases[] = {{"/opt/qo5", "/opt/qo5/"}, {"/opt/qo5/", "/opt/qo5/"}, {"C:\\QO5\\", "C:\\QO5\\"}, {"", ""}};
  // A closing slash or backslash is kept and not doubled. A stored empty text wins over the
  // default, so it does not read back as "/default/".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(WriteHostHomeDir(c.stored));
    EXPECT_TRUE(ReadHostHomeDir("/default", home));
    EXPECT_EQ(home, c.read);
  }
  // An unreadable registry is a failure; the default stands in.
  std::ofstream(dir / "HKEY_LOCAL_MACHINE.reg", std::ios::trunc) << "not a registry\n";
  EXPECT_FALSE(ReadHostHomeDir("/fallback", home));
  EXPECT_EQ(home, "/fallback/");
  unsetenv("KZ_REGISTRY_DIR");
}

// The platform's instance helper program as the other copy.
class OtherCopy {
 public:
  // Starts the helper with its standard output on a pipe that Line reads. The argument vector is
  // built before fork, so the child makes only plain system calls up to execv.
  explicit OtherCopy(std::vector<std::string> args) {
    static const std::string helper = std::string(KZ_BIN_DIR) + "/platform_helper_instance";
    int out[2];
    // Both pipe ends close on exec, but the copy that dup2 puts on descriptor 1 stays open, so the
    // helper holds the pipe through its standard output alone.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<char*> argv{const_cast<char*>(helper.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and buffered output inherited from the test program. Wait
      // returns 98 if the helper could not be started.
      _exit(98);
    }
    // As long as this process held a write end, read would never report the end of the output.
    close(out[1]);
    out_ = out[0];
  }
  // Kills the helper and waits for it, so once a scope ends the helper is gone before the next
  // check runs.
  ~OtherCopy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // Returns one line without its newline. A read may bring several lines or part of one, and the
  // rest waits in buf_. The limit of 5000 covers the whole call: a poll that times out or is
  // interrupted goes back to the deadline check.
  std::string Line() {
    uint64_t deadline = plat::GetTickCount64() + 5000;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      uint64_t now = plat::GetTickCount64();
      if (now >= deadline) return "<timeout>";
      struct pollfd pfd {out_, POLLIN, 0};
      if (poll(&pfd, 1, int(deadline - now)) <= 0) continue;
      char b[256];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return "<eof>";
      buf_.append(b, size_t(n));
    }
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The process has been reaped, so its number may be given to another one; -1 keeps the
    // destructor from signalling it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(WmRunLib, SecondCopyFindsTheFirstWithOrWithoutAWindow) {
  kztest::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const std::string cls = "TKZConfigMainForm";
  {
    OtherCopy first({cls, "--for", "10000"});
    // Waiting for this line puts the helper in place before the check; otherwise the two processes
    // would race to be the first copy.
    ASSERT_EQ(first.Line(), "first copy");
    TRunningInstance r = CheckRunningInstance(cls, true);
    EXPECT_TRUE(r.AnotherCopy);
    EXPECT_FALSE(r.Window);
    EXPECT_EQ(r.Error, 0u);
  }
  {
    OtherCopy first({cls, "--window", "--for", "10000"});
    ASSERT_EQ(first.Line(), "first copy");
    ASSERT_EQ(first.Line(), "window");
    TRunningInstance r = CheckRunningInstance(cls, true);
    EXPECT_TRUE(r.AnotherCopy);
    ASSERT_TRUE(r.Window);
    EXPECT_EQ(r.Window.ClassName(), cls);
    // The helper prints this itself, which shows that the check above reached its window.
    EXPECT_EQ(first.Line(), "restore requested");
  }
  // Both gone: this process becomes the running copy and keeps the lock.
  TRunningInstance r = CheckRunningInstance(cls, true);
  EXPECT_FALSE(r.AnotherCopy);
  EXPECT_EQ(r.Error, 0u);
  EXPECT_FALSE(CheckRunningInstance(cls, true).AnotherCopy) << "asking again changes nothing";
  // The roles are now reversed: this process holds the lock, so the helper reports itself as the
  // second copy and ends with status 3.
  OtherCopy second({cls, "--for", "100"});
  EXPECT_EQ(second.Line(), "another copy exists, no window");
  EXPECT_EQ(second.Wait(), 3);
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
