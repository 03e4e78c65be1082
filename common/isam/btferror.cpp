/*
 * Maps the engine's error numbers to message text and to a coarse class, and sorts system errors
 * into those that waiting can cure and those that it cannot. The text lookup builds a message for
 * one band of numbers and scans a table of ranges for the others. The class lookup applies its
 * tests in order and ends in a catch-all class, so it answers for unknown numbers too. Nothing
 * here reads or changes the engine's error state: callers pass the number in.
 */
#include "common/isam/btferror.h"

#include "platform/errors.h"

namespace {

// One row of the text table. Both ends of the range belong to it, so a row for a single number
// repeats that number.
struct ErrText {
  int32_t first, last;
  const char* text;
};

// Several numbers share one text; ranges keep the table short.
constexpr ErrText kTexts[] = {
    {9900, 9900, "Invalid path name"},
    {9901, 9901, "Too many open files"},
    {9903, 9903, "File not found"},
    {9904, 9904, "Invalid handle"},
    {9908, 9908, "Invalid access code"},
    {10000, 10000, "Page buffer is smaller than MaxHeight"},
    {10001, 10009, "Serious I/O error occurred while in save mode"},
    {10010, 10010, "File defect, that can be corrected by reindexing"},
    {10020, 10020, "Record length less than 22 or more than 2147483647 bytes"},
    {10030, 10030, "Insufficient memory"},
    {10040, 10040, "Insufficient memory"},
    {10050, 10050, "Invalid number of keys specified"},
    {10055, 10055, "Key too long"},
    {10060, 10060, "Too many keys, or file read error"},
    {10065, 10065, "Attempt to write to read only Fileblock"},
    {10070, 10070, "File read error"},
    {10075, 10075, "File write error"},
    {10080, 10080, "Fileblock not open"},
    {10090, 10090, "Insufficient memory to allocate Fileblock"},
    {10100, 10100, "Insufficient memory to allocate Fileblock"},
    {10110, 10110, "Drive not ready"},
    {10120, 10120, "PageSize incompatible with Fileblock"},
    {10121, 10121, "MaxKeyLen too small"},
    {10122, 10122, "MaxPageSize too small"},
    {10125, 10125, "Key too long"},
    {10130, 10130, "Record 0 must not be accessed"},
    {10135, 10135, "Record 0 must not be accessed"},
    {10140, 10140, "Access not possible, undefined error"},
    {10150, 10150, "Insufficient handles for flush of network Fileblock"},
    {10160, 10160, "Fileblock not correctly closed"},
    {10164, 10164, "Invalid key number"},
    {10170, 10170, "Consistency of Fileblock endangered"},
    {10180, 10180, "Attempt to repair Fileblock failed"},
    {10190, 10190, "Extend handle function requires DOS 3.3 or later"},
    {10191, 10191, "Insufficient memory for new file handle table"},
    {10192, 10192, "Unable to initialize new file handle table"},
    {10200, 10200, "No matching key found"},
    {10205, 10205, "Data record is currently locked"},
    {10210, 10210, "No key found and no larger keys available"},
    {10215, 10215, "Reindex failed, the data file is inconsistent"},
    {10220, 10220, "Key to delete was not found"},
    {10230, 10230, "Cannot add duplicate key"},
    {10231, 10231, "Unique Key Already Exist"},
    {10240, 10240, "No larger key found"},
    {10245, 10245, "No smaller key found"},
    {10250, 10250, "No larger key found"},
    {10255, 10255, "Sequential access not allowed"},
    {10260, 10260, "No smaller key found"},
    {10265, 10265, "Sequential access not allowed"},
    {10270, 10270, "No matching key and record number found"},
    {10275, 10275, "No matching reference found"},
    {10280, 10280, "Index empty"},
    {10285, 10285, "Index empty"},
    {10306, 10306, "Too many Fileblock accesses"},
    {10310, 10310, "Network initialization error"},
    {10315, 10315, "Network exit error"},
    {10322, 10323, "Close of Fileblock not possible because of a non-removeable lock"},
    {10330, 10330, "Fileblock lock attempt failed"},
    {10332, 10332, "Fileblock readlock attempt failed"},
    {10335, 10335, "Record lock attempt failed"},
    {10337, 10337, "Record lock attempt failed because of insufficient memory"},
    {10340, 10342, "Fileblock unlock attempt failed"},
    {10345, 10345, "Record unlock attempt failed"},
    {10355, 10355, "No repair during open, because theFileblock is not exclusively used"},
    {10356, 10356, "Insufficient memory to allocate Fileblock"},
    {10360, 10360, "No repair during open, because theFileblock is not exclusively used"},
    {10390, 10390, "A lock prevents the operation"},
    {10397, 10397, "A lock prevents the operation"},
    {10398, 10398, "Fileblock must be locked"},
    {10399, 10399, "A lock prevents the operation"},
    {10410, 10410, "Data file not found"},
    {10411, 10411, "Insufficient heap space for work buffers"},
    {10412, 10412, "Record section length exceeds 64K"},
    {10415, 10415, "Too much records"},
    {10420, 10420, "Relative position or scale invalid"},
    {10425, 10425, "Relative position or scale invalid"},
    {10430, 10430, "No repair in read only mode"},
    {10435, 10435, "Tree page greater than 16k"},
    {10440, 10440, "No creating of dialog file in read only mode"},
    {10445, 10445, "Invalid Fileblock"},
    {10446, 10446, "Recursive call of B-Tree Isam"},
    {10450, 10450, "Initialization already done"},
    {10455, 10455, "Initialization not yet done"},
    {10460, 10460, "Reorganization aborted"},
    {10465, 10465, "Data and save file exist simultaneously"},
    {10470, 10470, "Error while building a key"},
    {10475, 10475, "Error while restructing the data record"},
    {10480, 10480, "Fileblock cannot be opened in net mode"},
};

}  // namespace

// The 9500 band is answered before the table is looked at, so a row added to kTexts for a number
// from 9500 to 9899 would never be found.
std::string IsamErrorText(int32_t code) {
  // The offset is taken off again for the message: 9502 gives "DOS error code <2>", and 9500
  // itself gives number 0.
  if (code >= 9500 && code <= 9899)
    return "DOS error code <" + std::to_string(code - 9500) + ">";
  // The first matching row wins, so ranges must not overlap. For example, 10005 falls in the row
  // 10001 to 10009 and shares its text.
  for (const ErrText& e : kTexts)
    if (code >= e.first && code <= e.last) return e.text;
  // Code 0 has no row either, so success also yields an empty text.
  return "";
}

// Overwrites text in each case; an unknown number leaves it empty, not unchanged.
void IsamErrorText(int32_t code, std::string& text) { text = IsamErrorText(code); }

// The ranges and lists are tried from the softest class to the catch-all, and the first match
// decides.
int IsamErrorClassOf(int32_t code) {
  if (code == 0) return 0;
  // The whole range from 10200 to 10299 counts as soft, so a refused duplicate (10230) is in class
  // 1 together with a search that found nothing (10200). A missing file, 9903 or 10410, is soft as
  // well.
  if (code == 9903 || (code >= 10200 && code <= 10299) || code == 10410) return 1;
  switch (code) {
    // These numbers are scattered, so they are listed one by one; a new lock error falls into
    // class 4 until it is added here.
    case 9900: case 10065: case 10110: case 10306: case 10330: case 10332: case 10335:
    case 10355: case 10360: case 10390: case 10397: case 10399:
      return 2;
    default:
      break;
  }
  // Numbers without a text end in class 4, and so does the DOS band: 9502 matches no test above
  // and gives 4.
  if (code >= 10001 && code <= 10009) return 3;
  return 4;
}

// Tells a failure that will come back at each retry from one that may pass. IsamOpenFileBlock uses
// the answer to decide whether a failed shared open may be reported as another station's hold on
// the files.
bool IsamOsErrorIsLasting(uint32_t osError) {
  switch (osError) {
    case plat::ERROR_FILE_NOT_FOUND:
    case plat::ERROR_PATH_NOT_FOUND:
    case plat::ERROR_ACCESS_DENIED:
    case plat::ERROR_WRITE_PROTECT:
    case plat::ERROR_INVALID_NAME:
    case plat::ERROR_BAD_PATHNAME:
    case plat::ERROR_FILENAME_EXCED_RANGE:
    case plat::ERROR_DIRECTORY:
    case plat::ERROR_CANT_ACCESS_FILE:  // a FIFO or device where a file belongs
      return true;
    // An unlisted error, 0 included, counts as passing, so a caller that retries on this answer
    // needs its own limit.
    default:
      return false;
  }
}
