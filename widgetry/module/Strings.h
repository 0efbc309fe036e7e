// The library's string table: the texts its controls show and raise.
#pragma once
#include <string_view>

namespace widgetry {

struct StringEntry {
    unsigned id;
    // Views a string literal, so the text LoadString hands out stays valid for the life of the
    // program.
    std::string_view text;
};

// Ids have gaps and need no order, but each has to be unique: the lookup returns the first match,
// so a second entry with the same id would never be seen. Texts may repeat, as "General" does
// under 200, 201 and 204.
inline constexpr StringEntry kStrings[] = {
    {1, "AnimateBitmapCtrl Control"},
    {2, "AnimateBitmapCtrl Property Page"},
    {3, "AxisCtrl Control"},
    {4, "AxisCtrl Property Page"},
    {5, "ListEditorCtrl Control"},
    {6, "ListEditorCtrl Property Page"},
    {9, "FileBox Control"},
    {10, "FileBox Property Page"},
    {11, "NavBar Control"},
    {12, "NavBar Property Page"},
    {19, "Continue to end of LC:"},
    {20, "Stop After GC"},
    {200, "General"},
    {201, "General"},
    {204, "General"},
    {20001, "This property can only be set in design mode."},
    {20002, "There must be at least one or more columns."},
    {20003, "The DLL or EXE file could not be found."},
    {20004, "The method or property can be used when the List Editor Control has be created using a resource."},
    {20005, "The operation on the List Editor could not be performed because the llist was incorrectly created."},
    {20006, "The operation on the Axis Control could not be performed because the list was incorrectly created."},
    {20009, "The specified font size is invalid, the font size cannot be les than 5 points"},
    {20010, "The height of the scan event preview bar must  be at less 1 pixel."},
    {20013, "The StartCol cannot be less than 0 or greater than the total number of columns."},
};

// The text of string id, empty when there is none.
constexpr std::string_view LoadString(unsigned id) {
    // A linear scan, usable in constant expressions: id 20 passes 11 entries and returns the
    // twelfth.
    for (const StringEntry& e : kStrings)
        if (e.id == id) return e.text;
    // An id in a gap, such as 7, ends here.
    return {};
}

}  // namespace widgetry
