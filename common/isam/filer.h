// The ISAM engine: keyed records in a data file (<name>.DAT), up to ten B-tree
// indexes (<name>.IX) and a dialog file (<name>.DIA) through which processes
// share a database with byte-range locks and change marks.
//
// Every public call reports through IsamOK and IsamError (per thread). The
// engine's process-wide state (page cache, open fileblocks) is guarded by one
// mutex held for one call and released while a lock attempt sleeps.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct TIsamFileBlock;

// The fileblock argument of calls that work without one (make, open).
inline TIsamFileBlock* const kIsamNoFileBlock = reinterpret_cast<TIsamFileBlock*>(intptr_t{-1});

// constinit: read without a TLS wrapper call (no dynamic initialisation).
extern thread_local constinit bool IsamOK;
extern thread_local constinit int32_t IsamError;
extern thread_local constinit uint32_t IsamOsError;

constexpr int kIsamMaxKeys = 10;
constexpr int kIsamMaxKeyLen = 80;
constexpr int kIsamMaxStations = 250;
constexpr uint8_t kIsamNetModeSingle = 0;
constexpr uint8_t kIsamNetModeNetwork = 2;

#pragma pack(push, 1)
struct TIsamKeyDesc {
  uint8_t KeyLen;
  uint8_t AllowDups;
};
#pragma pack(pop)
static_assert(sizeof(TIsamKeyDesc) == 2);
using TIsamKeyDescs = std::array<TIsamKeyDesc, kIsamMaxKeys>;

// ---- engine ----
// A page memory of 0x40000000 or more asks for the default cache: up to this
// many page buffers (about 24 MiB), made as pages are first read, so a program
// that only reads small databases holds only their pages. A find in a database
// of 100,000 records then reads no page from disk once its pages are in.
constexpr size_t kIsamDefaultPageBuffers = 4096;
uint32_t BTInitIsam(uint8_t netMode, int32_t pageMemory);
inline uint32_t IsamInitEngine(uint8_t netMode, int32_t pageMemory) { return BTInitIsam(netMode, pageMemory); }
void IsamExitEngine();
bool IsamEngineStarted();
int IsamErrorClass();
// What the last call of this thread found wrong in the files, where the
// engine says more than its error number ("header counts 900 records, the
// file holds 12"); "" otherwise.
const std::string& IsamErrorReason();
void IsamCloseAllFileBlocks();

// ---- fileblocks ----
// MODE gives the permission bits of the new files (less the umask); a
// database that holds passwords is made 0600.
void IsamMakeFileBlock(const std::string& name, int32_t recLen, int16_t numKeys, const TIsamKeyDescs& keys,
                       uint32_t mode = 0644);
void IsamOpenFileBlock(TIsamFileBlock*& fb, const std::string& name, bool readOnly, bool allReadOnly,
                       bool saveMode, bool net);
void IsamCloseFileBlock(TIsamFileBlock*& fb);
std::string IsamFileBlockName(TIsamFileBlock* fb);
bool IsamIsNetFileBlock(TIsamFileBlock* fb);

// The three paths a fileblock name gives ("" and false when a path does not
// fit the 64-character field).
// The journal of batches (jnl) sits beside the data file as <name>.JNL.
struct TIsamPaths {
  std::string dat, ix, dia, jnl;
};
bool IsamSplitFileBlockName(const std::string& name, TIsamPaths& paths);

// Shape of an open fileblock (for tools; 0 when the call fails).
int32_t IsamRecordLength(TIsamFileBlock* fb);
int IsamNumberOfKeys(TIsamFileBlock* fb);
int IsamKeyLength(TIsamFileBlock* fb, int index);
bool IsamKeyAllowsDups(TIsamFileBlock* fb, int index);

// ---- call trail (outside the call frame) ----
void IsamSetCallTrail(const std::string& text);
std::string IsamGetCallTrail();
void IsamPushCallTrail(const std::string& name);
void IsamPopCallTrail();

// ---- keys ----
void IsamAddKey(TIsamFileBlock* fb, int index, int32_t ref, const std::string& key);
void IsamDeleteKey(TIsamFileBlock* fb, int index, int32_t ref, const std::string& key);
int32_t IsamUsedKeys(TIsamFileBlock* fb, int index);
void IsamClearKey(TIsamFileBlock* fb, int index);
void IsamNextKey(TIsamFileBlock* fb, int index, int32_t& ref, std::string& key);
void IsamPrevKey(TIsamFileBlock* fb, int index, int32_t& ref, std::string& key);
void IsamFindKey(TIsamFileBlock* fb, int index, int32_t& ref, const std::string& key);
void IsamSearchKey(TIsamFileBlock* fb, int index, int32_t& ref, std::string& key);
void IsamFindKeyAndRef(TIsamFileBlock* fb, int index, int32_t& ref, int32_t direction, std::string& key);
void IsamKeyRelPos(TIsamFileBlock* fb, int index, uint16_t& pos, int32_t ref, const std::string& key,
                   uint16_t scale);
void IsamKeyAtRelPos(TIsamFileBlock* fb, int index, uint16_t pos, int32_t& ref, std::string& key,
                     uint16_t scale);

// ---- records ----
// rec points to recSize bytes; a file whose records are longer than that is
// refused with 10170 and the buffer is not touched beyond recSize.
void IsamAddRec(TIsamFileBlock* fb, int32_t& ref, const void* rec, size_t recSize);
void IsamDeleteRec(TIsamFileBlock* fb, int32_t ref);
void IsamPutRec(TIsamFileBlock* fb, int32_t ref, const void* rec, size_t recSize, bool noLockCheck);
void IsamGetRec(TIsamFileBlock* fb, int32_t ref, void* rec, size_t recSize, bool noRefresh);
int32_t IsamUsedRecs(TIsamFileBlock* fb);
void IsamGetRecRef(TIsamFileBlock* fb, int32_t& ref, int32_t direction);
void IsamNextRecRef(TIsamFileBlock* fb, int32_t& ref);
void IsamPrevRecRef(TIsamFileBlock* fb, int32_t& ref);
void IsamRecRelPos(TIsamFileBlock* fb, uint16_t& pos, uint16_t scale, int32_t ref);
void IsamRecAtRelPos(TIsamFileBlock* fb, uint16_t pos, uint16_t scale, int32_t& ref);

// ---- network sharing ----
void IsamLockFileBlock(TIsamFileBlock* fb);
void IsamReadLockFileBlock(TIsamFileBlock* fb);
void IsamUnlockFileBlock(TIsamFileBlock* fb);
bool IsamFileBlockIsLocked(TIsamFileBlock* fb);
bool IsamFileBlockIsReadLocked(TIsamFileBlock* fb);
// Own station number of a network fileblock (0 when none).
int IsamStationNumber(TIsamFileBlock* fb);

// Observability for tests and tools: the number of tries the calling thread's
// last lock attempt made (one per LockFile call).
int IsamLastLockTries();
