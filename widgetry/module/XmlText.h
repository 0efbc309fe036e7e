// Escaping of texts that the library's XML writers put between tags.
#pragma once
#include <string>

// Replaces, in this order, every "&" by "&amp;", "<" by "&lt;", ">" by
// "&gt;", the double quote by "&quot;" and "'" by "&apos;", in place; the
// number of replacements.
int EscapeXmlText(std::string& text);
