// Cells and their value records, the editors' character filter.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cmath>

#include "platform/gui/guitest.h"
#include "platform/gui/messages.h"
#include "platform/gui/prompts.h"
#include "platform/gui/recdc.h"
#include "widgetry/ui/CellEditors.h"
#include "widgetry/ui/Keys.h"

using namespace zx::gui;

namespace {

// A window that keeps the cell messages it gets.
struct Owner : Wnd {
    std::vector<LPARAM> changed;
    int stops = 0;
    LRESULT WindowProc(UINT msg, WPARAM, LPARAM l) override {
        if (msg == CCell::s_wmCELL_DATACHANGED) changed.push_back(l);
        if (msg == CCell::s_wmCELL_STOPEDIT) ++stops;
        return 0;
    }
};

// Types text into a cell's in-place editor and ends the edit.
bool typeInto(CCellText& cell, const std::string& text) {
    const Rect r{0, 0, 100, 16};
    cell.HandleKeyDown(r, zx::widgetry::VK_F2, 1, 0, nullptr);
    // False here means that no editor opened, but StopEdit below can return false as well, so
    // callers cannot tell the two apart.
    if (!cell.GetEditor()) return false;
    // Replaces the whole content in one step, without sending the editor a key event for each
    // character.
    cell.GetEditor()->setText(QString::fromStdString(text));
    return cell.StopEdit(r, true);
}

struct Silence {
    Silence() {
        // Answers each prompt with OK and keeps its text, so no test waits on a message box. The
        // hook captures this object, which therefore has to stay in place until its destructor
        // clears the hook.
        setAnswerHook([this](const Prompt& p) -> std::optional<Answer> {
            messages.push_back(p.text);
            return Answer::with(IDOK);
        });
    }
    ~Silence() { setAnswerHook({}); }
    std::vector<std::string> messages;
};

}  // namespace

// ---- the value record ----------------------------------------------------------------------

TEST(CellDX, EmptyRecordAnswersNothing) {
    CCellDX dx;
    dx.Initialise(0);
    double v;
    DWORD id;
    EXPECT_EQ(dx.GetFlags(), 0u);
    EXPECT_FALSE(dx.GetValue(0, v));
    EXPECT_FALSE(dx.GetID(0, id));
    // Writes past the end must leave no trace: index 0 is already outside a record of size 0, and
    // the flags are still 0 afterwards.
    dx.SetValue(0, 1.0);  // no room: ignored
    dx.SetID(3, 7);
    EXPECT_EQ(dx.GetFlags(), 0u);
}

TEST(CellDX, LimitsSortAndClamp) {
    CCellDX dx;
    dx.Initialise(2);
    // The call returns false for the reversed pair, yet the limits are kept in sorted order as 2
    // and 10.
    EXPECT_FALSE(dx.SetLimits(10, 2, 1));
    double lo, hi;
    int d;
    ASSERT_TRUE(dx.GetLimits(lo, hi, d));
    EXPECT_EQ(std::make_tuple(lo, hi, d), std::make_tuple(2.0, 10.0, 1));
    dx.SetValue(0, 5.0);
    // 12 lies above the limit of 10, so 10 is stored, and the call still returns true.
    EXPECT_TRUE(dx.SetValue(1, 12.0));
    double v;
    ASSERT_TRUE(dx.GetValue(1, v));
    EXPECT_EQ(v, 10.0);
    // The last argument is the index from which values follow the second limits. Value 1 held 10
    // and is raised to 100 at once, without another SetValue.
    dx.SetLimits2(100, 200, 0, 1);
    EXPECT_TRUE(dx.GetValue(1, v) && v == 100.0) << "the second value now follows the second limits";
    EXPECT_TRUE(dx.SetValue(0, -1.0)) << "the first still follows the first";
    CCellDX neg;
    neg.Initialise(3);
    neg.SetLimits2(0, 1, 0, -4);
    EXPECT_EQ(neg.GetIndexRange2(), 0) << "a negative second-range index is bounded to the record";
    // 99 is cut to 3, the record's size. That is one past its last index, 2.
    neg.SetLimits2(0, 1, 0, 99);
    EXPECT_EQ(neg.GetIndexRange2(), 3);
}

TEST(CellDX, IntegerRoundingCopyAndCompare) {
    CCellDX dx;
    dx.Initialise(2);
    // The expected results fit adding a half and cutting toward zero: -1.4 becomes -0.9 and then
    // 0, while 2.5 becomes 3. Rounding to the nearest integer would give -1 for the first.
    dx.SetValue(0, -1.4);
    dx.SetValue(1, 2.5);
    int i0, i1;
    ASSERT_TRUE(dx.GetValue(0, i0) && dx.GetValue(1, i1));
    EXPECT_EQ(i0, 0);
    EXPECT_EQ(i1, 3);
    dx.SetString("one");
    dx.SetID(1, 33);
    CCellDX copy(dx);
    std::string s;
    DWORD id;
    EXPECT_TRUE(copy.GetString(s) && s == "one");
    EXPECT_TRUE(copy.GetID(1, id) && id == 33);
    // Changing only the copy's string, after value and ID were copied, shows that equality ignores
    // it.
    copy.SetString("two");
    EXPECT_TRUE(copy == dx) << "the string takes no part in the comparison";
    copy.SetValue(0, -0.0);
    EXPECT_TRUE(copy != dx) << "values compare bit for bit";
}

// ---- the cell protocol --------------------------------------------------------------------------

TEST(Cell, KindNamesAndBeep) {
    DWORD k;
    // Kind names are matched with their case: "real" is refused where "Real" gives 5.
    EXPECT_FALSE(CCell::GetCellTypeValueFromText("real", k));
    EXPECT_TRUE(CCell::GetCellTypeValueFromText("Real", k) && k == 5);
    std::string name;
    EXPECT_TRUE(CCell::GetCellTypeTextFromValue(name, 11) && name == "Extra");
    EXPECT_FALSE(CCell::GetCellTypeTextFromValue(name, 12));
    // The result is read as the setting before the call, so this holds only while nothing earlier
    // in the process has turned the beep on.
    EXPECT_FALSE(CCell::EnableBeep(false)) << "the beep is off until enabled";
}

TEST(Cell, DataChangedCarriesRowAndColumn) {
    Owner owner;
    CCellBool b(&owner, 10, CCell::Edit);
    b.SetCellPos(3, 7);
    CCellDX dx;
    dx.Initialise(1);
    dx.SetValue(0, 1.0);
    EXPECT_TRUE(b.SetData(dx)) << "a state change from code notifies too";
    ASSERT_EQ(owner.changed.size(), 1u);
    // The position is packed into one number: the first SetCellPos argument, 3, in the low word
    // and the second, 7, in the high word.
    EXPECT_EQ(owner.changed[0], 0x00070003);
    // The same record again changes nothing, so the call returns false and the owner gets no
    // second message.
    EXPECT_FALSE(b.SetData(dx));
    EXPECT_EQ(owner.changed.size(), 1u);
}

TEST(Cell, IdsFromRecords) {
    CCellText t;
    t.SetIDCount(2);
    CCellDX none;
    none.Initialise(1);
    EXPECT_TRUE(t.SetIDs(none)) << "a record without IDs keeps the cell's";
    EXPECT_EQ(t.GetIDCount(), 2);
    CCellDX with;
    with.Initialise(1);
    // One ID in the record is enough to replace the cell's whole set, so the count drops from 2 to
    // 1.
    with.SetID(0, 44);
    t.SetIDs(with);
    EXPECT_TRUE(t.IsUsingID(44));
    EXPECT_EQ(t.GetIDCount(), 1);
}

// A record value that does not fit 32 bits becomes the nearest extra data
// instead of an undefined conversion.
TEST(Cell, ExtraDataIsClampedToThirtyTwoBits) {
    // 4294967295 is the largest 32-bit value and passes unchanged. 12.9 is cut to 12, not rounded
    // to 13, and NaN, which has no nearest value, gives 0.
    const std::pair<double, DWORD> cases[] = {
        {-5.0, 0}, {1e12, 0xFFFFFFFFu}, {4294967295.0, 0xFFFFFFFFu}, {12.9, 12}, {NAN, 0}};
    for (auto [v, want] : cases) {
        CCellText t;
        CCellDX dx;
        dx.Initialise(1);
        dx.SetValue(0, v);
        t.SetData(dx);
        EXPECT_EQ(t.GetExtraData(), want) << v;
    }
}

// ---- the kinds -------------------------------------------------------------------------------------

TEST(CellKinds, IntClampsAndFormats) {
    CCellInt i;
    i.SetValue(5000);
    // No limits were set here, so the 1000 comes from the cell's own default upper limit.
    EXPECT_EQ(i.GetValue(), 1000);
    EXPECT_EQ(i.GetText(), "1000");
    CCellInt e(nullptr, 10, CCell::Exponential);
    e.SetValue(5000);
    // The value is clamped to 1000 before it is formatted. The exponent has three digits, where
    // the usual C library form on Linux would be e+03.
    EXPECT_EQ(e.GetText(), "1.00e+003");
    CCellReal r;
    r.SetValue(1.0);
    EXPECT_FALSE(r.SetValue(1.0 + 1e-8)) << "a change within the tolerance with the same text";
}

TEST(CellKinds, TypedEntries) {
    Owner owner;
    Silence silence;
    struct Case {
        const char* name;
        CCellText* cell;
        const char* typed;
        const char* shown;
        bool changed;
        size_t messages;  // message boxes shown
    };
    // Each row of the table gets its own cell, since a typed entry changes the cell's values. The
    // test owns the cells and deletes them at the end.
    auto* intRange = new CCellIntRange(&owner, 10, CCell::Edit);
    auto* intRange2 = new CCellIntRange(&owner, 10, CCell::Edit);
    auto* realRange = new CCellRealRange(&owner, 10, CCell::Edit);
    auto* realRangeOne = new CCellRealRange(&owner, 10, CCell::Edit);
    auto* realRangeZero = new CCellRealRange(&owner, 10, CCell::Edit);
    // Starting from 1 to 2 makes the typed 0 a change, which its row expects to be reported.
    realRangeZero->SetRange(1, 2);
    auto make2 = [&] {
        auto* c = new CCellRealRange2(&owner, 10, CCell::Edit);
        // The second range may run from 0 to 100; those limits reappear below as the second values
        // of a cell whose entry has no second part.
        c->SetLimits(-1000, 1000, 2, 0, 100, 2);
        return c;
    };
    auto* rr2a = make2();
    auto* rr2b = make2();
    auto* rr2c = make2();
    auto* real = new CCellReal(&owner, 10, CCell::Edit);
    // In "-5-3" the first minus is a sign and the second separates the ends, giving -5 and 3.
    // "2-1" is sorted before it is shown. Only the lone 5 in a real range brings a message box and
    // reports no change.
    const Case cases[] = {
        {"int range", intRange, "-5-3", "-5-3", true, 0},
        {"int range of one", intRange2, "7", "7", true, 0},
        {"real range sorted", realRange, "2-1", "1.00-2.00", true, 0},
        {"real range without a second number", realRangeOne, "5", "0.00-5.00", false, 1},
        {"real range of zero", realRangeZero, "0", "0.00", true, 0},
        {"range 2 without second range", rr2a, "1-2", "1.00-2.00", true, 0},
        {"range 2 with one second value", rr2b, "1-2,5", "1.00-2.00,5.00", true, 0},
        {"range 2 single value", rr2c, "3", "3.00", true, 0},
        {"real", real, "2.5", "2.50", true, 0},
    };
    for (const auto& c : cases) {
        // The message list runs on through all the rows, so each row counts only what was added
        // since this point.
        const size_t before = silence.messages.size();
        EXPECT_EQ(typeInto(*c.cell, c.typed), c.changed) << c.name;
        EXPECT_EQ(c.cell->GetText(), c.shown) << c.name;
        EXPECT_EQ(silence.messages.size() - before, c.messages) << c.name;
    }
    EXPECT_EQ(intRange->GetLowValue(), -5);
    EXPECT_EQ(intRange->GetHighValue(), 3);
    // "1-2" names no second range, so the cell takes the full second limits, 0 to 100. For "1-2,5"
    // the second low value is the typed 5.
    EXPECT_EQ(rr2a->GetLowValue2(), 0);
    EXPECT_EQ(rr2a->GetHighValue2(), 100);
    EXPECT_EQ(rr2b->GetLowValue2(), 5);
    EXPECT_EQ(silence.messages.front(), "Invalid data entry. A range has to be specified.");
    for (const auto& c : cases) delete c.cell;
}

TEST(CellKinds, MultiChoiceKeepsColourAndTipWithEachChoice) {
    CCellMultiChoice m;
    // The mask tells which fields count: bit 0x02 the colour and bit 0x04 the tip. So 0x09 has
    // neither, 0x0D a tip without a colour, and 0x0F both.
    m.AddChoice({0x09, "Negative", 0, "", 0});
    m.AddChoice({0x0F, "Positive", 0x0000C0, "plus", 1});
    m.AddChoice({0x0D, "Neutral", 0, "zero", 2});
    CCellMultiChoice::tagCHOICEDATA d;
    ASSERT_TRUE(m.GetChoice(1, d));
    EXPECT_EQ(d.mask, 0x0Fu);
    EXPECT_EQ(d.colour, 0x0000C0u);
    EXPECT_EQ(d.tip, "plus");
    ASSERT_TRUE(m.GetChoice(2, d));
    EXPECT_EQ(d.tip, "zero") << "a choice without a colour does not shift the others' tips";
    EXPECT_FALSE(d.mask & 0x02);
    // The later choices move down by one, so Positive is now at index 0 and must bring its own
    // colour along.
    m.DeleteChoice(0);
    ASSERT_TRUE(m.GetChoice(0, d));
    EXPECT_EQ(std::make_pair(d.text, d.colour), std::make_pair(std::string("Positive"), COLORREF(0x0000C0)));

    CCellDX dx;
    dx.Initialise(1);
    // The start of a choice's text is enough to select it, and case does not matter: "pos" finds
    // "Positive".
    dx.SetString("pos");
    EXPECT_TRUE(m.SetData(dx));
    EXPECT_EQ(m.GetText(), "Positive");
    EXPECT_EQ(m.GetTextColor(), 0x0000C0u);
    EXPECT_EQ(m.GetToolTipText(), "plus");
    m.SetTextColor(0x123456);
    EXPECT_EQ(m.GetTextColor(), 0x0000C0u) << "choice colours win";
    dx.SetString("");
    m.SetData(dx);
    EXPECT_EQ(m.GetText(), "Positive") << "an empty text selects the first choice";
    // No choice carries 99 as its extra data, so the call reports failure.
    EXPECT_FALSE(m.SetSelFromExtraData(99));
}

TEST(CellKinds, MultiChoiceTypedTextThatMatchesNothingKeepsTheSelection) {
    Owner owner;
    CCellMultiChoice m(&owner, 10, CCell::Edit);
    m.AddChoice({0x09, "+ve", 0, "", 0});
    m.AddChoice({0x09, "-ve", 0, "", 1});
    // Selecting from code sends the owner no message here; the count of one at the end of the test
    // relies on that.
    m.SetSelFromExtraData(1);
    EXPECT_FALSE(typeInto(m, "sideways"));
    EXPECT_EQ(m.GetText(), "-ve");
    EXPECT_EQ(m.GetExtraData(), 1u);
    // A single "+" is enough, as it begins "+ve" and not "-ve".
    EXPECT_TRUE(typeInto(m, "+"));
    EXPECT_EQ(m.GetText(), "+ve");
    EXPECT_EQ(owner.changed.size(), 1u);
}

TEST(CellKinds, SliderOpensOnlyFromItsButton) {
    Owner owner;
    owner.resize(200, 100);
    CCellIntSlider s(&owner, 10, CCell::Edit);
    s.SetLimits(0, 50);
    s.SetValue(10);
    const Rect r{0, 0, 80, 16};
    // The two clicks fix the button's left edge: in a cell 80 pixels wide, x 72 still misses it
    // and x 73 hits it.
    s.HandleLButtonDown(r, Point{72, 4}, nullptr);
    EXPECT_EQ(s.GetPopup(), nullptr);
    s.HandleLButtonDown(r, Point{73, 4}, nullptr);
    ASSERT_NE(s.GetPopup(), nullptr);
    // The slider runs upside down against the value: 50 - 10 puts it at 40, and moving it to 20
    // gives 50 - 20 = 30.
    EXPECT_EQ(s.GetPopup()->GetSlider()->value(), 40) << "the top of the slider is the maximum";
    s.GetPopup()->GetSlider()->setValue(20);
    EXPECT_EQ(s.GetValue(), 30);
    // The one message comes from moving the slider; neither SetValue nor opening the popup adds
    // any.
    EXPECT_EQ(owner.changed.size(), 1u);
}

TEST(CellKinds, BoolDrawsItsStateAndToggles) {
    Owner owner;
    CCellBool b(&owner, 10, CCell::Edit);
    // A space typed into the cell switches the state on without opening an editor.
    b.HandleChar(Rect{0, 0, 20, 20}, ' ', 1, 0, nullptr);
    EXPECT_TRUE(b.GetState());
    RecordingDC dc(Rect{0, 0, 100, 100});
    b.DrawData(&dc, Rect{0, 0, 20, 20}, false);
    bool green = false;
    // The cell may fill several rectangles, so one green fill among them is enough.
    for (const Call* c : dc.find("fillRect")) green |= c->brush.color == rgb(0, 255, 0);
    EXPECT_TRUE(green);
    b.DisableInput(true);
    b.HandleLButtonDown(Rect{0, 0, 20, 20}, Point{}, nullptr);
    EXPECT_TRUE(b.GetState()) << "disabled input keeps the state";
}

// ---- the editors' character filter --------------------------------------------------------------------

TEST(TextEdit, CharacterFilter) {
    struct Case {
        WORD style;
        const char16_t* text;
        char16_t ch;
        bool accepted, beep;
    };
    // The text is what the editor already holds. A number takes one point, so "1.5" refuses
    // another while "1.5-2" accepts one for its second number. A comma is refused straight after a
    // comma but accepted after "1-2,5". Refusal comes in two forms: a letter or a misplaced point
    // beeps, while tab, return, escape, '!' and '"' are dropped silently.
    const Case cases[] = {
        {0x01, u"", u'5', true, false},       {0x01, u"", u'-', true, false},
        {0x01, u"", u'a', false, true},       {0x01, u"", u'.', false, true},
        {0x02, u"1", u'.', true, false},      {0x02, u"1.5", u'.', false, true},
        {0x32, u"1.5-2", u'.', true, false},  {0x32, u"1.5-2.5", u'.', false, true},
        {0x32, u"1-2", u',', true, false},    {0x32, u"1-2,", u',', false, true},
        {0x32, u"1-2,5", u',', true, false},  {0x11, u"1", u'.', false, true},
        {0xFFFF, u"", u'x', true, false},     {0xFFFF, u"", u'%', true, false},
        {0xFFFF, u"", u'\t', false, false},   {0xFFFF, u"", u'\r', false, false},
        {0xFFFF, u"", 0x1B, false, false},    {0x01, u"", 0x08, true, false},
        {0x01, u"", u'!', false, false},      {0x01, u"", u'"', false, false},
        {0x01, u"", 0x07, false, true},
    };
    for (const auto& c : cases) {
        // Reset for each row, so a beep from one character cannot count for the next.
        bool beep = false;
        EXPECT_EQ(CTextEdit::AcceptChar(c.style, c.text, c.ch, &beep), c.accepted)
            << "style " << c.style << " char " << int(c.ch);
        EXPECT_EQ(beep, c.beep) << "style " << c.style << " char " << int(c.ch);
    }
}

TEST(TextEdit, RefusedCharacterStartsNoEdit) {
    Owner owner;
    CCellInt i(&owner, 10, CCell::Edit);
    // The beep count belongs to the whole process, so the test compares it with its value at the
    // start.
    const int beeps = zx::widgetry::BeepCount();
    i.HandleChar(Rect{0, 0, 50, 16}, 'a', 1, 0, nullptr);
    EXPECT_EQ(i.GetEditor(), nullptr);
    CTextEdit e(&owner);
    e.SetParseStyle(0x01);
    e.OnChar(u'a');
    e.OnChar(u'4');
    EXPECT_EQ(e.text().toStdString(), "4");
    // Two letters were refused, one by the cell and one by the editor, but only one beep is
    // counted.
    EXPECT_EQ(zx::widgetry::BeepCount(), beeps + 1);
}

TEST(CellKinds, ChoicePopupSelectsAndCloses) {
    Owner owner;
    owner.resize(200, 100);
    owner.show();
    CCellMultiChoice m(&owner, 10, CCell::Edit);
    m.AddChoice({0x0B, "Local", 0x0000C0, "", 1});
    m.AddChoice({0x0B, "Global", 0x008000, "", 2});
    m.AddChoice({0x0B, "Core", 0xC00000, "", 4});
    // The argument is a choice's extra data, not its index: 2 selects "Global", which is row 1 in
    // the popup.
    m.SetSelFromExtraData(2);
    const Rect r{0, 0, 80, 16};
    // Unlike the slider cell, this one opens its popup from a click near the left edge, away from
    // any button on the right.
    m.HandleLButtonDown(r, Point{5, 5}, nullptr);
    CMultiChoiceDlg* popup = m.GetPopup();
    ASSERT_NE(popup, nullptr);
    ASSERT_EQ(popup->GetList()->count(), 3);
    EXPECT_EQ(popup->GetList()->GetCurSel(), 1) << "the cell's choice is selected";
    EXPECT_EQ(popup->GetList()->GetItemColor(2), 0xC00000u);
    // Moving the current row is itself the choice: text, extra data, colour and the owner's
    // message are all in place when this call returns. Row 1 was current, so this is a real
    // change, without which Qt would not signal one.
    popup->GetList()->setCurrentRow(2);
    EXPECT_EQ(m.GetText(), "Core");
    EXPECT_EQ(m.GetExtraData(), 4u);
    EXPECT_EQ(m.GetTextColor(), 0xC00000u);
    EXPECT_EQ(owner.changed.size(), 1u);
    EXPECT_FALSE(m.IsEditing()) << "a choice ends the edit";
    // The popup is expected to be gone only after pending events have run, so the popup pointer
    // must not be used from here on.
    QCoreApplication::processEvents();
    EXPECT_EQ(m.GetPopup(), nullptr);
    m.DisableInput(true);
    m.HandleLButtonDown(r, Point{5, 5}, nullptr);
    EXPECT_EQ(m.GetPopup(), nullptr) << "no popup while input is disabled";
}
