/*
 * Escapes the five XML special characters of a string in place, with one pass over the whole text
 * for each character.
 */
#include "widgetry/module/XmlText.h"

#include <string_view>

int EscapeXmlText(std::string& text) {
    struct Pair {
        char c;
        std::string_view entity;
    };
    // "&" first, so the entities written later are not escaped again.
    static constexpr Pair kPairs[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
    int count = 0;
    for (const Pair& p : kPairs) {
        // Resumes behind the inserted entity, so its own "&" is not matched again.
        for (size_t at = text.find(p.c); at != std::string::npos; at = text.find(p.c, at + p.entity.size())) {
            text.replace(at, 1, p.entity);
            ++count;
        }
    }
    return count;
}
