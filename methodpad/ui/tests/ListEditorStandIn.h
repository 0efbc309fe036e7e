// A stand-in for the list editor control while the real one is not in the
// control module: served by this process under the list editor's class, it
// keeps scan rows and SIM groups the way the page uses them and writes them
// back as method document text, and keeps a per-method grid's rows and
// values. Its window is a plain coloured panel. Only for the page's tests.
#pragma once
#include <QPointer>
#include <QRegularExpression>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/gui/control.h"

namespace standin {

// Factory registers this process's control under this id, so code that creates the control by this
// id gets a ListEditor for as long as the Factory lives.
inline constexpr CLSID CLSID_ListEditorCtrl = zx::com::guid("{2C7AA81F-EE0D-40C1-980C-0E716C7684D8}");
inline constexpr QRgb kPanel = 0xFF2040A0;

// Calls arrive by name: GetIDsOfNames turns a name into a number, and Invoke turns it back and
// picks the action by comparing strings. The state is one flat list of rows, where a group is a
// header row followed by its members, and a type that chooses the scan tag. The type has to be set
// before scans are loaded, added or written, as each of these reads it.
class ListEditor final : public IDispatch, public IWidgetControl, public zx::com::ComObjectBase {
public:
    ListEditor(IUnknown* outer, zx::com::ModuleLock* lock) : ComObjectBase(outer, lock) {}
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT GetTypeInfoCount(UINT* c) override { return *c = 0, S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Resolves names[0] only. An unknown name is added to the list instead of refused, so a lookup
    // always succeeds and a member that does nothing here can still be called.
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        const std::string n = zx::com::bstrToUtf8(names[0]);
        auto& all = memberNames();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == n) return ids[0] = DISPID(i + 1), S_OK;
        all.push_back(n);
        // Ids are positions counted from 1, so the first name ever asked for gets 1 and Invoke
        // looks it up at index 0.
        ids[0] = DISPID(all.size());
        return S_OK;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*, UINT*) override {
        const std::string name = memberNames().at(size_t(id - 1));
        std::vector<zx::com::Variant> a;
        // DISPPARAMS holds the arguments last first. Counting down restores the order of the call:
        // with three arguments the indexes run 2, 1, 0, and a[0] is the first one written by the
        // caller.
        for (UINT i = p ? p->cArgs : 0; i-- > 0;) {
            zx::com::Variant v;
            VariantCopy(&v, &p->rgvarg[i]);
            a.push_back(v);
        }
        auto num = [&](size_t i) {
            zx::com::Variant d;
            VariantChangeType(&d, &a.at(i), 0, VT_R8);
            return d.dblVal;
        };
        auto text = [&](size_t i) {
            zx::com::Variant d;
            VariantChangeType(&d, &a.at(i), 0, VT_BSTR);
            return zx::com::bstrToUtf8(d.bstrVal);
        };
        // The caller may pass no result when it ignores the answer, so both return helpers check
        // for null first.
        auto retNum = [&](double v) {
            if (result) result->vt = VT_R8, result->dblVal = v;
        };
        auto retText = [&](const std::string& s) {
            if (result) result->vt = VT_BSTR, result->bstrVal = zx::com::allocBstr(std::string_view(s));
        };
        // Property writes are accepted and dropped. This test must stay ahead of the name chain,
        // or a written property could run the action of the same name.
        if (flags & DISPATCH_PROPERTYPUT) return S_OK;
        // One more than the stored rows: with three rows it answers 4, and the last valid row
        // number is 3.
        if (name == "NumRows") retNum(double(rows_.size() + 1));
        else if (name == "NumGroups") retNum(groups());
        else if (name == "LoadScanListResource") type_ = int(num(1));
        else if (name == "LoadScans") retNum(loadScans(text(2)));
        else if (name == "AddScanEvent") retNum(addScan());
        else if (name == "CreateGroup") retNum(createGroup());
        else if (name == "GetScansAsXML") retText(scansXml());
        else if (name == "IsGroupRow") retNum(row(num(0)) && (row(num(0))->header || row(num(0))->group) ? 1 : 0);
        else if (name == "IsGroupHeaderRow") retNum(row(num(0)) && row(num(0))->header ? 1 : 0);
        else if (name == "IsGroupMemberRow") retNum(row(num(0)) && !row(num(0))->header && row(num(0))->group ? 1 : 0);
        else if (name == "TextCellValue") retText(row(num(0)) ? row(num(0))->name : "");
        else if (name == "RealRangeCellValueMin") retNum(row(num(0)) ? row(num(0))->lo : 0);
        else if (name == "RealRangeCellValueMax") retNum(row(num(0)) ? row(num(0))->hi : 0);
        else if (name == "AddRow") rows_.push_back(Row{});
        else if (name == "SetRowID" && row(num(1))) row(num(1))->id = long(num(0));
        else if (name == "GetRowID") retNum(row(num(0)) ? row(num(0))->id : 0);
        else if (name == "SetCellRealRange" && type_ == 1 && num(3) == 3 && row(num(2))) {
            Row* r = row(num(2));  // the SIM grid's time range
            r->lo = num(0);
            r->hi = num(1);
            // The stored text is changed along with lo and hi, because GetScansAsXML writes the
            // text and not the numbers. Without a TIME_RANGE element in it, only the numbers
            // change.
            r->xml = QString::fromStdString(r->xml)
                         .replace(QRegularExpression("<TIME_RANGE>.*</TIME_RANGE>"),
                                  QString("<TIME_RANGE><SE_LO_TIME>%1</SE_LO_TIME><SE_HI_TIME>%2</SE_HI_TIME></TIME_RANGE>")
                                      .arg(text(0).c_str(), text(1).c_str()))
                         .toStdString();
        } else if (name.rfind("Make", 0) == 0 || name.rfind("SetCell", 0) == 0) {
            // Row and column are the last two arguments however many come before them, so they are
            // counted from the end. Only column 1 is kept, as the row's value.
            Row* r = row(num(a.size() - 2));
            if (r && num(a.size() - 1) == 1) r->value = text(0);
        } else if (name == "GetXML") retText(fill(text(1), text(2), text(3)));
        return S_OK;
    }

    HRESULT CreateControlWindow(QWidget* parent, QWidget** window) override {
        // The panel is made once; later calls hand back the same one and ignore their parent
        // argument.
        if (!window_) {
            window_ = new QWidget(parent);
            window_->setAutoFillBackground(true);
            QPalette pal = window_->palette();
            pal.setColor(QPalette::Window, QColor::fromRgb(kPanel));
            window_->setPalette(pal);
        }
        *window = window_;
        return S_OK;
    }
    HRESULT GetControlWindow(QWidget** window) override { return *window = window_, window_ ? S_OK : S_FALSE; }
    HRESULT SetUserMode(BOOL) override { return S_OK; }

    // The class served by this process while the object lives.
    struct Factory final : IClassFactory {
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            *ppv = (riid == IUnknown::iid || riid == IClassFactory::iid) ? static_cast<IClassFactory*>(this) : nullptr;
            return *ppv ? S_OK : E_NOINTERFACE;
        }
        // The counts are constants because the factory belongs to whoever declared it and must not
        // delete itself on Release.
        ULONG AddRef() override { return 2; }
        ULONG Release() override { return 1; }
        HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
            return zx::com::createObject<ListEditor>(outer, nullptr, riid, ppv);
        }
        HRESULT LockServer(BOOL) override { return S_OK; }
        DWORD cookie = 0;
        Factory() { CoRegisterClassObject(CLSID_ListEditorCtrl, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie); }
        ~Factory() { CoRevokeClassObject(cookie); }
    };

protected:
    // The parent widget may have deleted the panel already; the QPointer is then null and the
    // delete does nothing.
    ~ListEditor() override { delete window_; }
    void* findInterface(REFIID riid) override {
        if (riid == IDispatch::iid) return static_cast<IDispatch*>(this);
        if (riid == IWidgetControl::iid) return static_cast<IWidgetControl*>(this);
        return nullptr;
    }

private:
    struct Row {
        // xml is the text inside the scan element, without the element's own tag. Group 0 means no
        // group; a header carries the same group number as its members.
        std::string name, xml, value;
        double lo = 0, hi = 0;
        long id = 0;
        bool header = false;
        int group = 0;
    };
    // One list shared by all objects in the process. Names are only ever appended, so an id handed
    // out earlier stays valid.
    static std::vector<std::string>& memberNames() {
        static std::vector<std::string> n;
        return n;
    }
    // Row numbers start at 1; 0 and anything past the end give null. The pointer must not be kept
    // across an insertion into rows_, which can move the rows.
    Row* row(double r) {
        const long i = long(r);
        return i >= 1 && size_t(i) <= rows_.size() ? &rows_[size_t(i - 1)] : nullptr;
    }
    int groups() const {
        int g = 0;
        for (const Row& r : rows_) g += r.header ? 1 : 0;
        return g;
    }
    static std::string field(const std::string& xml, const char* tag) {
        auto m = QRegularExpression(QString("<%1>([^<]*)</%1>").arg(tag)).match(QString::fromStdString(xml));
        return m.hasMatch() ? m.captured(1).toStdString() : std::string();
    }
    // Appends to the rows already there and returns only the number added. The pattern's dot does
    // not match a line break, so a scan element has to stand on one line.
    int loadScans(const std::string& doc) {
        const QString tag = type_ == 1 ? "SIM_SCAN" : "FULL_SCAN";
        auto it = QRegularExpression(QString("<%1>(.*?)</%1>").arg(tag)).globalMatch(QString::fromStdString(doc));
        int n = 0;
        while (it.hasNext()) {
            Row r;
            r.xml = it.next().captured(1).toStdString();
            r.name = field(r.xml, "NAME");
            // The leading zero makes a missing time read as 0 instead of making stod throw; "1.5"
            // becomes "01.5" and still reads as 1.5.
            r.lo = std::stod("0" + field(r.xml, "SE_LO_TIME"));
            r.hi = std::stod("0" + field(r.xml, "SE_HI_TIME"));
            rows_.push_back(r);
            ++n;
        }
        return n;
    }
    // Copies the last row as a loose one and renames it in its text too. With two rows, the last
    // named FS2, the copy becomes FS3 and the call returns 3, its row number.
    int addScan() {
        Row r = rows_.empty() ? Row{} : rows_.back();
        r.header = false;
        r.group = 0;
        const std::string old = r.name;
        r.name = (type_ == 1 ? "Sim" : "FS") + std::to_string(rows_.size() + 1);
        if (!old.empty()) r.xml = QString::fromStdString(r.xml).replace(QString::fromStdString("<NAME>" + old), QString::fromStdString("<NAME>" + r.name)).toStdString();
        rows_.push_back(r);
        return int(rows_.size());
    }
    // Groups every SIM row outside a group (the rows the page highlights).
    int createGroup() {
        const int g = groups() + 1;
        // The row count stands for "none found", since no index can reach it; the test after the
        // loop then returns -1.
        size_t first = rows_.size();
        for (size_t i = 0; i < rows_.size(); ++i)
            if (!rows_[i].header && !rows_[i].group) {
                rows_[i].group = g;
                first = std::min(first, i);
            }
        if (first == rows_.size()) return -1;
        Row h;
        h.header = true;
        h.group = g;
        h.name = "Group" + std::to_string(g);
        // The header goes in above the first row grouped. With three loose rows and no group, it
        // lands at index 0 as Group1 and the call returns row number 1.
        rows_.insert(rows_.begin() + long(first), h);
        return int(first + 1);
    }
    std::string scansXml() const {
        const std::string tag = type_ == 1 ? "SIM_SCAN" : "FULL_SCAN";
        std::string out;
        for (size_t i = 0; i < rows_.size(); ++i) {
            const Row& r = rows_[i];
            if (r.header) {
                int members = 0;
                std::string body;
                // Members are taken only while they directly follow their header, so the order of
                // rows_ decides what a group contains.
                for (size_t j = i + 1; j < rows_.size() && !rows_[j].header && rows_[j].group == r.group; ++j, ++members)
                    body += "<" + tag + ">" + rows_[j].xml + "</" + tag + ">";
                out += "<GROUP><GROUP_NAME>" + r.name + "</GROUP_NAME><GROUP_ID>" + std::to_string(r.group) +
                       "</GROUP_ID><GROUP_MEMBERS>" + std::to_string(members) + "</GROUP_MEMBERS>" + body + "</GROUP>";
            } else if (!r.group) {
                out += "<SINGLE_SCAN><" + tag + ">" + r.xml + "</" + tag + "></SINGLE_SCAN>";
            }
        }
        return out;
    }
    // Each row's value replaces the next "%s", in row order: values 5 and 7 turn
    // "<A>%s</A><B>%s</B>" into "<A>5</A><B>7</B>". Surplus rows are ignored and surplus
    // placeholders stay.
    std::string fill(const std::string& open, std::string templates, const std::string& close) const {
        for (const Row& r : rows_) {
            const size_t at = templates.find("%s");
            if (at == std::string::npos) break;
            templates.replace(at, 2, r.value);
        }
        return open + templates + close;
    }

    int type_ = 0;
    std::vector<Row> rows_;
    QPointer<QWidget> window_;
};

}  // namespace standin
