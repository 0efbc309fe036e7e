// The libusb backend: the instrument's bulk pipes on Linux.
#include <libusb-1.0/libusb.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <map>
#include <mutex>

#include "platform/base/text.h"
#include "platform/usb/usb.h"

namespace zx::usb {
namespace {

// Four hex digits at most are parsed for either half, so both values fit 16 bits.
struct Id {
    uint16_t vid, pid;
};

// Text scanning without the process locale: a literal, then a number of at
// most maxDigits digits in base; pos moves past what was taken.
bool takeLiteral(std::string_view s, size_t& pos, std::string_view lit) {
    // At the end of s the substring is empty, so a missing literal just fails. pos never passes
    // s.size(), for which substr would throw.
    if (s.substr(pos, lit.size()) != lit) return false;
    pos += lit.size();
    return true;
}

bool takeNumber(std::string_view s, size_t& pos, int base, size_t maxDigits, unsigned* out) {
    // Cutting the field first bounds the value: four hex digits give at most 0xFFFF. For an
    // unsigned number std::from_chars takes no sign, space or 0x prefix, so "0x12" gives 0 and
    // leaves the x for the next literal to reject.
    const std::string_view field = s.substr(pos, maxDigits);
    const auto r = std::from_chars(field.data(), field.data() + field.size(), *out, base);
    if (r.ec != std::errc() || r.ptr == field.data()) return false;
    pos += static_cast<size_t>(r.ptr - field.data());
    return true;
}

// The devices the backend may use (ZORVEX_USB_IDS); empty: none.
std::vector<Id> allowedIds() {
    // Built anew on each call, so a change of the variable counts from the next enumerate(), or
    // the next open() of an id that is not open yet.
    std::vector<Id> out;
    const char* env = std::getenv("ZORVEX_USB_IDS");
    if (!env) return out;
    std::string s(env);
    size_t i = 0;
    while (i < s.size()) {
        size_t end = s.find(',', i);
        if (end == std::string::npos) end = s.size();
        const std::string_view item = std::string_view(s).substr(i, end - i);
        unsigned vid = 0, pid = 0;
        size_t pos = 0;
        // The item must be used up to its end: "ffff:fffe" gives one Id, while "not an id", an
        // empty item or one with trailing text is skipped and the rest of the list still counts.
        if (takeNumber(item, pos, 16, 4, &vid) && takeLiteral(item, pos, ":") && takeNumber(item, pos, 16, 4, &pid) &&
            pos == item.size())
            out.push_back(Id{static_cast<uint16_t>(vid), static_cast<uint16_t>(pid)});
        i = end + 1;
    }
    return out;
}

// Codes without a case of their own, such as LIBUSB_ERROR_BUSY and LIBUSB_ERROR_PIPE, end as
// ERROR_CRC too.
DWORD errorOf(int rc) {
    switch (rc) {
    case LIBUSB_ERROR_NO_DEVICE:
        return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_ACCESS:
        return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    default:
        return ERROR_CRC;  // a transfer the device failed
    }
}

// Shares one claimed libusb handle per device id among its users, counted in refs. m_ guards
// open_, but transfers run outside it, so a waiting read does not hold up a write. A caller must
// therefore keep its own open() until its transfers are over.
class LibusbBackend final : public Backend {
public:
    LibusbBackend() {
        // A null context stands for a libusb that did not start: enumerate() then lists nothing
        // and open() answers ERROR_FILE_NOT_FOUND.
        if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
    }
    ~LibusbBackend() override {
        // The handles have to be closed before libusb_exit ends the context they belong to.
        for (auto& [id, d] : open_) {
            libusb_release_interface(d.handle, 0);
            libusb_close(d.handle);
        }
        if (ctx_) libusb_exit(ctx_);
    }

    std::vector<std::string> enumerate(const GUID& interfaceClass) override {
        std::vector<std::string> out;
        if (!ctx_) return out;
        if (!(interfaceClass == kInstrumentInterface) && !(interfaceClass == kUsbDeviceInterface)) return out;
        const auto ids = allowedIds();
        if (ids.empty()) return out;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
            for (const Id& id : ids) {
                if (id.vid != d.idVendor || id.pid != d.idProduct) continue;
                char name[64];
                // open() parses this format back, so the two must change together. Bus 1, address
                // 5 of the pair ffff:fffe becomes vid_ffff&pid_fffe&b001a005.
                std::snprintf(name, sizeof name, "vid_%04x&pid_%04x&b%03ua%03u", d.idVendor, d.idProduct,
                              libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
                out.push_back(name);
            }
        }
        if (list) libusb_free_device_list(list, 1);
        return out;
    }

    DWORD open(const std::string& id) override {
        std::lock_guard lk(m_);
        if (!ctx_) return ERROR_FILE_NOT_FOUND;
        auto it = open_.find(id);
        if (it != open_.end()) {
            // A control handle and two data pipes on one device bring refs to 3, and the interface
            // is released at the third close.
            ++it->second.refs;
            return 0;
        }
        unsigned vid, pid, bus, addr;
        size_t pos = 0;
        if (!(takeLiteral(id, pos, "vid_") && takeNumber(id, pos, 16, 4, &vid) && takeLiteral(id, pos, "&pid_") &&
              takeNumber(id, pos, 16, 4, &pid) && takeLiteral(id, pos, "&b") && takeNumber(id, pos, 10, 3, &bus) &&
              takeLiteral(id, pos, "a") && takeNumber(id, pos, 10, 3, &addr)))
            return ERROR_FILE_NOT_FOUND;
        bool allowed = false;
        for (const Id& a : allowedIds()) allowed = allowed || (a.vid == vid && a.pid == pid);
        if (!allowed) return ERROR_ACCESS_DENIED;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_device* dev = nullptr;
        for (ssize_t i = 0; i < n && !dev; ++i)
            if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == addr) dev = list[i];
        Open o;
        int rc = dev ? libusb_open(dev, &o.handle) : LIBUSB_ERROR_NOT_FOUND;
        if (rc == 0) {
            // Has to come before the claim, which then detaches a kernel driver from the
            // interface; the release attaches it again.
            libusb_set_auto_detach_kernel_driver(o.handle, 1);
            rc = libusb_claim_interface(o.handle, 0);
            // dev belongs to the list, so its endpoints are looked up before the list is freed.
            // The opened handle keeps a reference of its own to the device.
            if (rc == 0) rc = findEndpoints(dev, &o);
            if (rc != 0) libusb_close(o.handle);
        }
        if (list) libusb_free_device_list(list, 1);
        if (rc != 0) return errorOf(rc);
        o.refs = 1;
        open_[id] = o;
        return 0;
    }

    void close(const std::string& id) override {
        std::lock_guard lk(m_);
        auto it = open_.find(id);
        if (it == open_.end() || --it->second.refs > 0) return;
        libusb_release_interface(it->second.handle, 0);
        libusb_close(it->second.handle);
        open_.erase(it);
    }

    DWORD announce(const std::string& id, const ChunkRecord& record) override {
        libusb_device_handle* h = handleOf(id, nullptr);
        if (!h) return ERROR_DEVICE_NOT_CONNECTED;
        ChunkRecord copy = record;
        // 0x40 marks a vendor request from host to device. The result is the number of bytes sent,
        // so a count short of the whole record is also a failure and is reported as
        // LIBUSB_ERROR_IO would be.
        const int rc = libusb_control_transfer(h, 0x40, 0x71, 0x04, 0, copy.data(), copy.size(), 1000);
        return rc == static_cast<int>(copy.size()) ? 0 : errorOf(rc < 0 ? rc : LIBUSB_ERROR_IO);
    }

    DWORD transfer(const std::string& id, Pipe pipe, uint8_t* buffer, DWORD len, DWORD* done,
                   const std::atomic<bool>& cancelled) override {
        *done = 0;
        Open o{};
        libusb_device_handle* h = handleOf(id, &o);
        if (!h) return ERROR_DEVICE_NOT_CONNECTED;
        const unsigned char ep = pipe == Pipe::In ? o.in : o.out;
        // Short slices, so a cancel is seen within one of them.
        while (!cancelled) {
            int moved = 0;
            // A slice that times out may still have moved bytes, so moved is added before rc is
            // judged.
            const int rc = libusb_bulk_transfer(h, ep, buffer + *done, static_cast<int>(len - *done), &moved, 100);
            *done += static_cast<DWORD>(moved);
            // A read ends with whatever has arrived, a write only at len. If a write of 64000
            // bytes times out with 16384 moved, the next slice starts at buffer + 16384 with 47616
            // left.
            if (rc == 0 || (rc == LIBUSB_ERROR_TIMEOUT && pipe == Pipe::In && *done > 0)) {
                if (pipe == Pipe::In || *done == len) return 0;
                continue;
            }
            if (rc != LIBUSB_ERROR_TIMEOUT) return errorOf(rc);
        }
        return ERROR_OPERATION_ABORTED;
    }

private:
    struct Open {
        libusb_device_handle* handle = nullptr;
        unsigned char in = 0, out = 0;
        int refs = 0;
    };

    // Takes the first bulk endpoint of each direction from interface 0, the one open() claims, and
    // fails unless both exist. Address 0 can mean "not found yet" because endpoint 0 is the
    // control endpoint.
    static int findEndpoints(libusb_device* dev, Open* o) {
        libusb_config_descriptor* cfg = nullptr;
        if (libusb_get_active_config_descriptor(dev, &cfg) != 0 || cfg->bNumInterfaces == 0) {
            if (cfg) libusb_free_config_descriptor(cfg);
            return LIBUSB_ERROR_NOT_FOUND;
        }
        const libusb_interface_descriptor& itf = cfg->interface[0].altsetting[0];
        for (int e = 0; e < itf.bNumEndpoints; ++e) {
            const auto& ep = itf.endpoint[e];
            if ((ep.bmAttributes & 0x3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            // Bit 7 of an endpoint address gives the direction: 0x82 sends to the host, 0x03
            // receives from it.
            if ((ep.bEndpointAddress & 0x80) && !o->in) o->in = ep.bEndpointAddress;
            if (!(ep.bEndpointAddress & 0x80) && !o->out) o->out = ep.bEndpointAddress;
        }
        libusb_free_config_descriptor(cfg);
        return o->in && o->out ? 0 : LIBUSB_ERROR_NOT_FOUND;
    }

    libusb_device_handle* handleOf(const std::string& id, Open* out) {
        std::lock_guard lk(m_);
        auto it = open_.find(id);
        if (it == open_.end()) return nullptr;
        if (out) *out = it->second;
        return it->second.handle;
    }

    libusb_context* ctx_ = nullptr;
    std::mutex m_;
    std::map<std::string, Open> open_;
};

}  // namespace

std::shared_ptr<Backend> libusbBackend() {
    static std::shared_ptr<Backend> b = std::make_shared<LibusbBackend>();
    return b;
}

}  // namespace zx::usb
