// recdump: the field tables through which kzcfg prints the main configuration
// record and the configuration data files of the system directory, each field
// with the caption of the dialog that edits it. Passwords print as "********".
#pragma once
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "common/cfglib.h"

// One data file: its name and record, the fields in offset order.
struct TRecordTable {
  const char* fileName;
  const char* recordName;
  size_t size;
  std::vector<ConfigFieldInfo> fields;
};

// The table of a data file by its name (any case, directory ignored); null when
// the name is none of the configuration data files.
const TRecordTable* RecordTableOf(const std::string& fileName);
// Every data file's table.
const std::vector<TRecordTable>& RecordTables();

// The value of one field as the dump prints it. Kinds: those of ConfigFieldInfo,
// and 'f' TFtnAddr, 'd' 32-bit hexadecimal, 'P' a password (masked).
std::string FieldValue(const ConfigFieldInfo& f, const unsigned char* rec);

// One line: offset, name, value and, when there is one, the caption.
void PrintField(std::ostream& out, const ConfigFieldInfo& f, const unsigned char* rec);

// Prints every record of a data file; a last record that is not whole is
// reported. False when the file cannot be read.
bool DumpRecordFile(std::ostream& out, std::ostream& err, const std::string& path, const TRecordTable& table);
