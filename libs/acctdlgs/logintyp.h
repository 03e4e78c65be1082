// LoginTyp: the login record of the account dialogs (libacctdlgs.so), owned by the
// caller and passed by address to PrepareLoginData and PerformUserLogin.
//
//   offset width field
//        0     4 size: always 1325; a record with another value is cleared first
//        4    51 user name, zero-terminated, at most 50 characters
//       55    51 password, zero-terminated, at most 50 characters (zero after a login)
//      106   122 node text handed to the host's node allocation (empty as prepared)
//      228     1 keep user login: 0 = the context returns to the system login
//      229     9 reserved, zero
//      238    88 user name record (TUserNameRec) of the host's name lookup
//      326   896 user record (TUserRecord) of the host's user login
//     1222     1 may edit users: the host grants "Sysop user editor"
//     1223     1 the host grants object 0x100001B
//     1224     1 the host grants object 0x100000B
//     1225   100 reserved, zero
#pragma once
#include <cstddef>
#include <cstdint>

#include "hostclient/qorecords.h"

#pragma pack(push, 1)
struct TLoginData {
  int32_t Size;
  char UserName[51];
  char Password[51];
  char NodeText[122];
  uint8_t KeepUserLogin;
  uint8_t Reserved229[9];
  TUserNameRec UserNameRec;
  TUserRecord UserRec;
  uint8_t MayEditUsers;
  uint8_t Right1B;
  uint8_t Right0B;
  uint8_t Reserved1225[100];
};
#pragma pack(pop)

static_assert(sizeof(TLoginData) == 1325);
static_assert(offsetof(TLoginData, Size) == 0);
static_assert(offsetof(TLoginData, UserName) == 4);
static_assert(offsetof(TLoginData, Password) == 55);
static_assert(offsetof(TLoginData, NodeText) == 106);
static_assert(offsetof(TLoginData, KeepUserLogin) == 228);
static_assert(offsetof(TLoginData, Reserved229) == 229);
static_assert(offsetof(TLoginData, UserNameRec) == 238);
static_assert(offsetof(TLoginData, UserRec) == 326);
static_assert(offsetof(TLoginData, MayEditUsers) == 1222);
static_assert(offsetof(TLoginData, Right1B) == 1223);
static_assert(offsetof(TLoginData, Right0B) == 1224);
static_assert(offsetof(TLoginData, Reserved1225) == 1225);

constexpr int32_t kLoginDataSize = 1325;

// The host objects whose rights the login reads.
constexpr int32_t kSysopEditorObjectKind = 0x08000000;
constexpr const char* kSysopEditorObjectName = "Sysop user editor";
constexpr int32_t kRightObject1B = 0x0100001B;
constexpr int32_t kRightObject0B = 0x0100000B;
