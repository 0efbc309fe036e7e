#include "platform/gui/menu.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <map>
#include <mutex>

#include "platform/base/text.h"
#include "platform/gui/prompts.h"

namespace zx::gui {

namespace {

std::mutex gMutex;
// Menus as loaded from their tables, by module (folded) and id.
std::map<std::string, std::map<uint32_t, Menu>> gMenus;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Fills a Qt menu from a menu's items; submenus tell their owner before
// they open and are filled again from what it left.
void fill(QMenu* qm, const Menu& menu, MessageTarget* owner, bool notify, UINT& chosen) {
    qm->clear();
    const UINT def = menu.GetDefaultItem(true);
    for (int pos = 0; pos < menu.GetMenuItemCount(); ++pos) {
        const Menu::Item& item = menu.Items()[size_t(pos)];
        if (item.flags & MF_SEPARATOR) {
            qm->addSeparator();
            continue;
        }
        QAction* a = nullptr;
        if (item.popup) {
            QMenu* sub = qm->addMenu(qs(item.text));
            Menu* subMenu = item.popup.get();
            QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, subMenu, owner, notify, &chosen] {
                if (notify && owner && isTarget(owner))
                    sendMessage(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(subMenu), 0);
                fill(sub, *subMenu, owner, notify, chosen);
            });
            a = sub->menuAction();
        } else {
            a = qm->addAction(qs(item.text));
            const UINT id = item.id;
            QObject::connect(a, &QAction::triggered, qm, [id, &chosen] { chosen = id; });
            if (item.flags & MF_CHECKED) {
                a->setCheckable(true);
                a->setChecked(true);
            }
        }
        a->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
        if (UINT(pos) == def) qm->setDefaultAction(a);
    }
}

}  // namespace

// Turns the rows of a menu table into items, level by level.
struct MenuTableReader {
    // The items of one level from row i on at the given depth.
    static bool level(std::span<const MenuEntry> rows, size_t& i, int depth, std::vector<Menu::Item>& out) {
        while (i < rows.size() && rows[i].depth == depth) {
            const MenuEntry& e = rows[i++];
            Menu::Item item;
            const bool separator = e.text == nullptr || (e.flags & MF_SEPARATOR);
            if (separator) {
                if (e.text || e.id != 0) return false;
                item.flags = MF_SEPARATOR;
            } else {
                item.text = e.text;
                item.id = e.id;
                item.flags = e.flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
            }
            const bool hasChildren = i < rows.size() && rows[i].depth == depth + 1;
            if ((e.flags & MF_POPUP) || hasChildren) {
                if (separator || e.id != 0 || !hasChildren) return false;
                item.flags |= MF_POPUP;
                item.popup = std::make_unique<Menu>();
                if (!level(rows, i, depth + 1, item.popup->items_)) return false;
            }
            out.push_back(std::move(item));
        }
        // A row more than one level below its predecessor does not fit.
        return i >= rows.size() || rows[i].depth < depth;
    }

    static bool read(std::span<const MenuEntry> rows, Menu& menu) {
        size_t i = 0;
        if (!rows.empty() && rows[0].depth != 0) return false;
        return level(rows, i, 0, menu.items_) && i == rows.size();
    }
};

// ---- resources --------------------------------------------------------------------------

bool registerMenu(std::string_view module, uint32_t id, std::span<const MenuEntry> entries) {
    Menu menu;
    if (!MenuTableReader::read(entries, menu)) return false;
    std::lock_guard lk(gMutex);
    gMenus[foldCase(module)][id] = std::move(menu);
    return true;
}

// ---- the menu ----------------------------------------------------------------------------

Menu::Menu() = default;
Menu::~Menu() = default;

Menu::Menu(const Menu& other) { *this = other; }

Menu& Menu::operator=(const Menu& other) {
    if (this == &other) return *this;
    items_.clear();
    for (const Item& i : other.items_) {
        Item copy;
        copy.id = i.id;
        copy.text = i.text;
        copy.flags = i.flags;
        if (i.popup) copy.popup = std::make_unique<Menu>(*i.popup);
        items_.push_back(std::move(copy));
    }
    default_ = other.default_;
    return *this;
}

bool Menu::LoadMenu(std::string_view module, uint32_t id) {
    std::lock_guard lk(gMutex);
    items_.clear();
    default_ = -1;
    auto it = gMenus.find(foldCase(module));
    if (it == gMenus.end()) return false;
    auto jt = it->second.find(id);
    if (jt == it->second.end()) return false;
    *this = jt->second;
    return true;
}

bool Menu::find(UINT item, UINT flags, Menu*& menu, int& pos) const {
    auto* self = const_cast<Menu*>(this);
    if (flags & MF_BYPOSITION) {
        if (item >= items_.size()) return false;
        menu = self;
        pos = int(item);
        return true;
    }
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item& it = items_[i];
        if (!(it.flags & (MF_POPUP | MF_SEPARATOR)) && it.id == item) {
            menu = self;
            pos = int(i);
            return true;
        }
        if (it.popup && it.popup->find(item, flags, menu, pos)) return true;
    }
    return false;
}

UINT Menu::GetMenuItemID(int pos) const {
    if (pos < 0 || size_t(pos) >= items_.size() || items_[size_t(pos)].popup) return kNoMenuItem;
    return items_[size_t(pos)].id;
}

Menu* Menu::GetSubMenu(int pos) const {
    if (pos < 0 || size_t(pos) >= items_.size()) return nullptr;
    return items_[size_t(pos)].popup.get();
}

std::string Menu::GetMenuString(UINT item, UINT flags) const {
    Menu* m;
    int pos;
    return find(item, flags, m, pos) ? m->items_[size_t(pos)].text : std::string();
}

bool Menu::ModifyMenuText(UINT item, UINT flags, std::string_view text) {
    Menu* m;
    int pos;
    if (!find(item, flags, m, pos) || (m->items_[size_t(pos)].flags & MF_SEPARATOR)) return false;
    m->items_[size_t(pos)].text = std::string(text);
    return true;
}

UINT Menu::GetMenuState(UINT item, UINT flags) const {
    Menu* m;
    int pos;
    if (!find(item, flags, m, pos)) return kNoMenuItem;
    return m->items_[size_t(pos)].flags | (m->default_ == pos ? MF_DEFAULT : 0);
}

bool Menu::DeleteMenu(UINT item, UINT flags) {
    Menu* m;
    int pos;
    if (!find(item, flags, m, pos)) return false;
    m->items_.erase(m->items_.begin() + pos);
    if (m->default_ == pos) m->default_ = -1;
    else if (m->default_ > pos) --m->default_;
    return true;
}

bool Menu::InsertMenu(UINT item, UINT flags, UINT newId, std::string_view text) {
    Menu* m = nullptr;
    int pos = 0;
    if ((flags & MF_BYPOSITION) && (item == kNoMenuItem || item == items_.size())) {
        m = this;
        pos = int(items_.size());
    } else if (!find(item, flags, m, pos)) {
        return false;
    }
    Item added;
    if (flags & MF_SEPARATOR) {
        added.flags = MF_SEPARATOR;
    } else {
        added.id = newId;
        added.text = std::string(text);
        added.flags = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
    }
    m->items_.insert(m->items_.begin() + pos, std::move(added));
    if (m->default_ >= pos) ++m->default_;
    return true;
}

UINT Menu::SetItemFlags(UINT item, UINT flags, UINT mask) {
    Menu* m;
    int pos;
    if (!find(item, flags, m, pos)) return kNoMenuItem;
    UINT& f = m->items_[size_t(pos)].flags;
    const UINT previous = f & mask;
    f = (f & ~mask) | (flags & mask);
    return previous;
}

UINT Menu::EnableMenuItem(UINT item, UINT flags) { return SetItemFlags(item, flags, MF_GRAYED | MF_DISABLED); }

UINT Menu::CheckMenuItem(UINT item, UINT flags) { return SetItemFlags(item, flags, MF_CHECKED); }

bool Menu::SetDefaultItem(UINT item, bool byPosition) {
    if (item == kNoMenuItem) {
        default_ = -1;
        return true;
    }
    if (byPosition) {
        if (item >= items_.size()) return false;
        default_ = int(item);
        return true;
    }
    for (size_t i = 0; i < items_.size(); ++i)
        if (!(items_[i].flags & (MF_POPUP | MF_SEPARATOR)) && items_[i].id == item) {
            default_ = int(i);
            return true;
        }
    return false;
}

UINT Menu::GetDefaultItem(bool byPosition) const {
    if (default_ < 0 || size_t(default_) >= items_.size()) return kNoMenuItem;
    return byPosition ? UINT(default_) : items_[size_t(default_)].id;
}

int Menu::TrackPopupMenu(UINT flags, int x, int y, MessageTarget* owner) {
    const bool notify = !(flags & TPM_NONOTIFY);
    if (notify && owner && isTarget(owner)) sendMessage(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(this), 0);

    UINT chosen = 0;
    Prompt p;
    p.kind = Prompt::Kind::PopupMenu;
    p.menu = this;
    p.point = Point{x, y};
    if (auto a = answerFromHook(p)) {
        chosen = a->result > 0 ? UINT(a->result) : 0;
    } else {
        QMenu qm;
        fill(&qm, *this, owner, notify, chosen);
        qm.exec(QPoint(x, y));
    }
    if (flags & TPM_RETURNCMD) return int(chosen);
    if (chosen != 0 && owner) postMessage(owner, WM_COMMAND, chosen, 0);
    return chosen != 0 ? 1 : 0;
}

}  // namespace zx::gui
