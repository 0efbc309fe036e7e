// The 8-bit text that the PDF documents are drawn with (the Windows Latin-1
// code page of their fonts).
#pragma once
#include <string>
#include <string_view>

namespace proofkit {

// UTF-8 text in the documents' 8-bit code page. A character the code page
// lacks becomes '?'; bytes that are not UTF-8 are taken as 8-bit text already.
std::string toWinAnsi(std::string_view text);

}  // namespace proofkit
