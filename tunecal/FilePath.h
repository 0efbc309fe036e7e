// The tune program's check of a file path that the user typed (the
// acquisition file name of the options, the server's raw file name).
#pragma once
#include <string>

// Checks a full path and creates its folder when that is missing (one
// level only). Every problem found appends its message to messages (which
// is cleared first): a folder that cannot be created, a path longer than
// 200 characters, a file name (without its extension) holding one of
// / : * ? " < > | . blank, carriage return, line feed, or an empty file
// name. True when no message was added.
bool CheckFilePath(const std::string& path, std::string& messages);
