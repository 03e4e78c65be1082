// Binds libholdsvc.so only through dlopen (as a program that loads it late would),
// answers every call before HoldInitList, saves one message and unloads the
// library. Prints "name=value" lines; exits non-zero when the library or an export
// is missing.
//   holdsvc_dlopen_check LIBRARY HOLDDIR
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/holdsvc/holdsvc.h"

namespace {

// Set once in main before the first Bind, which looks names up in it.
void* g_lib = nullptr;

// F is the function type taken from the header with decltype, so the pointer has the declared
// signature while the program needs no link to the library.
template <class F>
F* Bind(const char* name) {
  void* p = dlsym(g_lib, name);
  if (!p) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F*>(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: holdsvc_dlopen_check LIBRARY HOLDDIR\n");
    return 2;
  }
  // RTLD_NOW resolves the library's own symbols here, so an unresolved one fails at this call and
  // not in the middle of the check.
  g_lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!g_lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  // All the names are bound before the first call, so a missing export ends the program before the
  // hold directory is touched.
  auto init = Bind<decltype(HoldInitList)>("HoldInitList");
  auto save = Bind<decltype(HoldSaveMail)>("HoldSaveMail");
  auto saveList = Bind<decltype(HoldSaveList)>("HoldSaveList");
  auto read = Bind<decltype(HoldReadMail)>("HoldReadMail");
  auto del = Bind<decltype(HoldDeleteMail)>("HoldDeleteMail");
  auto readText = Bind<decltype(HoldReadText)>("HoldReadText");
  auto fileName = Bind<decltype(HoldMailFileName)>("HoldMailFileName");
  auto first = Bind<decltype(HoldFindFirst)>("HoldFindFirst");
  auto next = Bind<decltype(HoldFindNext)>("HoldFindNext");
  auto count = Bind<decltype(HoldCountList)>("HoldCountList");
  auto empty = Bind<decltype(HoldIsListEmpty)>("HoldIsListEmpty");
  auto error = Bind<decltype(HoldGetError)>("HoldGetError");
  auto item = Bind<decltype(HoldGetItem)>("HoldGetItem");
  auto textCreate = Bind<decltype(HoldTextCreate)>("HoldTextCreate");
  auto textAdd = Bind<decltype(HoldTextAdd)>("HoldTextAdd");
  auto textFree = Bind<decltype(HoldTextFree)>("HoldTextFree");

  HoldMailRecord rec{};
  THoldText* text = textCreate();
  textAdd(text, "held before the unload", -1);
  // Stays null through the early readText call, which creates a handle only after a successful
  // read.
  THoldText* got = nullptr;
  ShortStr<255> name;
  ShortStr<255> none;
  // Every call before a directory is set; none of them changes anything.
  const int saveRc0 = save(&rec, text), readRc = read(1, &rec), delRc = del(1), textRc = readText(1, &got),
            nameRc = fileName(&name, 1), firstRc = first(&rec), nextRc = next(&rec), saveListRc = saveList(),
            countRc = count(), emptyRc = empty(), errorRc = error(), initEmpty = init(&none);
  std::printf("save=%d read=%d delete=%d text=%d name=%d first=%d next=%d savelist=%d count=%d empty=%d error=%d "
              "item=%s init-empty=%d\n",
              saveRc0, readRc, delRc, textRc, nameRc, firstRc, nextRc, saveListRc, countRc, emptyRc, errorRc,
              item(1) ? "set" : "null", initEmpty);

  // The library joins directory and file name without adding a separator, so the slash has to be
  // given.
  ShortStr<255> dir(std::string(argv[2]) + "/");
  const int initRc = init(&dir);
  rec.Conference = 12;
  // HoldSaveList is not called after this, so the index can reach the disk only through the
  // unload.
  const int saveRc = save(&rec, text);
  std::printf("init=%d saved=%d id=%d\n", initRc, saveRc, rec.MailId);
  // Must come before dlclose, because the code that frees the handle is inside the library.
  textFree(text);

  // Dropping the last reference runs the library's static destructors, and with them the save of
  // the changed list.
  dlclose(g_lib);
  // RTLD_NOLOAD gives a handle only when the library is still resident, so null proves that it
  // really went.
  const bool unloaded = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr;
  struct stat st{};
  const std::string index = std::string(argv[2]) + "/holdmail.idx";
  // One saved record makes 884 bytes; -1 stands for an index that was not written.
  const long size = ::stat(index.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  std::printf("unloaded=%d index-size=%ld\n", unloaded ? 1 : 0, size);
  return 0;
}
