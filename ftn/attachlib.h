// attachlib: which files a netmail file attach may name. The file words of an
// attach come from whoever wrote the message, so only files inside the
// directories where the suite itself puts files to send (inbound, files,
// outbound) are taken, reached without any symbolic link; everything else is
// refused. The mailer applies it when it packs a netmail, kzsend when it
// writes one.
#pragma once
#include <string>
#include <vector>

#include "common/cfglib.h"

enum class TAttachCheck { Accepted, Missing, Refused };

// The directories an attach word may name a file in (those configured).
std::vector<std::string> AttachDirs(const TKZConfig& cfg);

// Path receives the normalised path of an accepted word. Missing: inside an
// allowed directory, but no file there (yet).
TAttachCheck CheckAttachWord(const std::string& word, const std::vector<std::string>& allowedDirs, std::string& path);

// What a log line says about a word that was not accepted.
std::string AttachRefusalText(TAttachCheck check, const std::string& word);
