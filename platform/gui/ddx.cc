/*
 * Moves values between a dialog's widgets and the caller's variables, in the direction fixed at
 * construction, until the first failure. The text, integer and check calls look up their widget
 * only while ok_ holds, through edit or button, which narrow what control finds; radio does the
 * same for each id in turn. Nothing sets ok_ back to true, so one object serves one pass, and the
 * order of the calls decides which error the user meets.
 */
#include "platform/gui/ddx.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QWidget>
#include <climits>
#include <string>

#include "platform/base/cnum.h"
#include "platform/gui/app.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"

namespace zx::gui {

namespace {

// A decimal integer with an optional sign and blanks around it.
bool parseInteger(const std::string& text, long long& value) {
    size_t i = 0, n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    const std::string t = text.substr(i, n - i);
    // Twenty characters hold a sign and the 19 digits of the largest long long; leading zeros
    // count too, so 21 zeros are refused.
    if (t.empty() || t.size() > 20) return false;
    size_t d = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (d == t.size()) return false;
    // A blank between sign and digits fails here, so "- 5" is no integer although outer blanks are
    // allowed.
    for (size_t k = d; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return false;
    char* end = nullptr;
    value = cstrtoll(t.c_str(), &end, 10);
    return end && *end == '\0';
}

}  // namespace

DataExchange::DataExchange(QWidget* dialog, bool save) : dialog_(dialog), save_(save) {}

QWidget* DataExchange::control(int id) {
    QWidget* w = findControl(dialog_, id);
    if (!w) ok_ = false;
    return w;
}

QLineEdit* DataExchange::edit(int id) {
    // The cast gives null for a null pointer as well as for another class, so one test covers
    // both.
    auto* e = qobject_cast<QLineEdit*>(control(id));
    if (!e) ok_ = false;
    return e;
}

QAbstractButton* DataExchange::button(int id) {
    auto* b = qobject_cast<QAbstractButton*>(control(id));
    if (!b) ok_ = false;
    return b;
}

void DataExchange::fail(int id, std::string_view message) {
    if (!ok_) return;
    ok_ = false;
    messageBox(dialog_, message, applicationTitle(), MB_OK | MB_ICONWARNING);
    if (QWidget* w = id != 0 ? findControl(dialog_, id) : nullptr) {
        w->setFocus(Qt::OtherFocusReason);
        if (auto* e = qobject_cast<QLineEdit*>(w)) e->selectAll();
    }
}

void DataExchange::text(int id, std::string& value, int maxChars) {
    QLineEdit* e = ok_ ? edit(id) : nullptr;
    if (!e) return;
    if (!save_) {
        e->setText(QString::fromStdString(value));
        return;
    }
    const QString t = e->text();
    if (maxChars >= 0 && t.size() > maxChars)
        return fail(id, cformat("Please enter no more than %d characters.", maxChars));
    value = t.toStdString();
}

void DataExchange::integer(int id, int& value, int min, int max) {
    QLineEdit* e = ok_ ? edit(id) : nullptr;
    if (!e) return;
    if (!save_) {
        e->setText(QString::fromStdString(std::to_string(value)));
        return;
    }
    long long v = 0;
    // The value is still a long long here, so 3000000000 is refused instead of wrapping in the
    // cast to int below.
    if (!parseInteger(e->text().toStdString(), v) || v < INT_MIN || v > INT_MAX)
        return fail(id, "Please enter an integer.");
    if (v < min || v > max) return fail(id, cformat("Please enter an integer between %d and %d.", min, max));
    value = int(v);
}

void DataExchange::radio(std::initializer_list<int> ids, int& index) {
    if (!ok_) return;
    int pos = 0;
    int checked = -1;
    for (int id : ids) {
        QAbstractButton* b = button(id);
        if (!b) return;
        if (!save_) {
            // Exclusive buttons cannot be unchecked one by one: the rule is
            // lifted while each is set.
            const bool exclusive = b->autoExclusive();
            b->setAutoExclusive(false);
            // An index such as -1 equals no position, so it unchecks the whole group.
            b->setChecked(pos == index);
            b->setAutoExclusive(exclusive);
        } else if (b->isChecked() && checked < 0) {
            // If several buttons are checked, the first in the order of ids wins.
            checked = pos;
        }
        ++pos;
    }
    if (save_ && checked >= 0) index = checked;
}

void DataExchange::check(int id, bool& value) {
    QAbstractButton* b = ok_ ? button(id) : nullptr;
    if (!b) return;
    if (!save_) b->setChecked(value);
    else value = b->isChecked();
}

}  // namespace zx::gui
