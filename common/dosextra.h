// dosextra: the file utilities every program links (delete, copy, move, load, find
// by name, directory trees, free space, text appends, numbered *.MSG scans), with
// the mailer's own file routines of DosLib.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"

// The calling thread's last I/O error of dosextra (set at each step of a copy).
uint16_t DosExtraLastIOError();
// The calling thread's last I/O error of GetFileDateIO and SetFileDateIO.
uint16_t DosLibLastIOError();

bool DelFile(const std::string& name);
// Name or mask: true when the search finds an ordinary file.
bool FileFound(const std::string& mask);
// Packed local DOS date-time of the first file found; 0 when none.
uint32_t FileTimeByName(const std::string& mask);
// Size of the first file found; -1 when none.
int64_t FileSizeByName(const std::string& mask);
// Packed DOS date-time of the file, opened read-only with sharing; 0 when it cannot be opened.
uint32_t FileDateByName(const std::string& name);
// True for an empty path, else when it exists and is a directory.
bool DirExists(const std::string& path);
// Creates one directory unless it exists; 0 or the I/O error (3 when the parent is missing).
uint32_t MakeDir(const std::string& path);
// Creates the directory with every missing parent; 0 or the error of the last creation.
uint32_t ForceDirs(const std::string& path);
// True when Bytes < 1 or the file system of Path has at least Bytes free.
bool EnoughDiskSpace(int64_t bytes, const std::string& path);
// The whole file into a new zero-filled buffer of size + 1 bytes (text ends in a 0).
bool LoadFileBuf(const std::string& name, std::vector<char>& buf, size_t& bufSize, size_t& count);

// Copies Src to Dst (replacing it) in 16 KB blocks and gives Dst the time of Src.
// Kilobytes copied, or -2 Src not opened, -3 Src time unreadable, -4 Dst not
// created, -5 read error, -6 write error. An empty Dst writes to standard output.
// A new Dst gets the permission bits Perm (less the umask).
int64_t CopyFileBlocks(const std::string& src, const std::string& dst, mode_t perm = 0644);
int64_t FileCopyKB(const std::string& src, const std::string& dst);
// Moves a file. Without ForceCopy an existing Dst is never replaced (183); across
// file systems the file is copied. With ForceCopy the file is copied to a work file
// beside Dst and renamed over it. The source goes only after the copy succeeded.
// Src and Dst naming the same file is a move already done (0, the file stays).
// 0 or the Windows error.
uint32_t MoveFileTo(const std::string& src, const std::string& dst, bool forceCopy);

// Appends Line and a line end (CR LF), creating the file; false when it can be
// neither opened nor created, or the write failed.
bool AppendLine(const std::string& name, const std::string& line);
// Appends every line of Src to Dst (created when missing); 0 or the I/O error.
uint32_t AppendTextFile(const std::string& src, const std::string& dst);
// Writes every line of Src to the open file T; 0 or the I/O error.
uint32_t AppendFileToText(plat::File& t, const std::string& src);

// Scans the files of Mask whose names up to the first '.' are decimal numbers.
// Low is 9999 when no numbered file exists, else the lowest number (also above
// 9999); Count counts every file of the mask.
void MsgNumberRange(const std::string& mask, uint32_t& low, uint32_t& high, uint32_t& count);
// The same, also setting bit N of Map (when not empty) for every file named N; a
// map of kMsgNumMapBytes covers the numbers 0..65535.
inline constexpr size_t kMsgNumMapBytes = 8192;
void MsgNumberMap(std::span<uint8_t> map, const std::string& mask, uint32_t& low, uint32_t& count, uint32_t& high);

// Mailer's file routines.
bool ShortFileExists(const std::string& name);
bool FileExistsShort(const std::string& name);
bool GetFileDateIO(plat::File& f, uint32_t& date);
bool SetFileDateIO(plat::File& f, uint32_t date);
void DelayMs(uint32_t ms);
// Deletes every ordinary file of Dir/Mask whose name does not begin with '.' and
// differs from KeepName upper-cased (the found name compared as it stands); true when
// every delete succeeded or nothing was found.
bool DeleteFilesExcept(const std::string& dir, const std::string& mask, const std::string& keepName);
// Cuts the file to length 0; false for an empty name or a file that cannot be opened.
bool EmptyFile(const std::string& name);
