// The system's serial ports through SetupAPI: every present device of the Ports class and every
// device offering the COM port interface, with its USB identity; then the names in the
// registry's SERIALCOMM list that no device showed (drivers outside those classes, wine).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// SetupAPI and the configuration manager build on the types above.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "serial/port_list.h"
#include "serial/usb_identity.h"

namespace updater {
namespace {

// The Ports device setup class (GUID_DEVCLASS_PORTS) and the COM port device interface class
// (GUID_DEVINTERFACE_COMPORT), spelled out: their headers need INITGUID tricks or the driver
// kit's types.
constexpr GUID PORTS_CLASS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID COM_PORT_INTERFACE = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

std::string narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) {
        return {};
    }
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes,
                              nullptr, nullptr);
    }
    return out;
}

// A wide string that may or may not end in its terminator (registry data need not).
std::string narrow_until_nul(const std::vector<wchar_t>& text) {
    std::size_t length = 0;
    while (length < text.size() && text[length] != L'\0') {
        ++length;
    }
    return narrow(text.data(), length);
}

// A text property of the device; for a list (hardware ids, location paths) the first entry.
std::string device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD type = 0;
    DWORD size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(
            set, &device, property, &type, reinterpret_cast<BYTE*>(buffer.data()), size, nullptr) ||
        (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    return narrow_until_nul(buffer);
}

std::string instance_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DWORD size = 0;
    ::SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<wchar_t> buffer(size + 1, L'\0');
    if (!::SetupDiGetDeviceInstanceIdW(set, &device, buffer.data(), size, nullptr)) {
        return {};
    }
    return narrow_until_nul(buffer);
}

std::string parent_instance_id(SP_DEVINFO_DATA& device) {
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, device.DevInst, 0) != CR_SUCCESS) {
        return {};
    }
    std::vector<wchar_t> buffer(MAX_DEVICE_ID_LEN + 1, L'\0');
    if (::CM_Get_Device_IDW(parent, buffer.data(), MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
        return {};
    }
    return narrow_until_nul(buffer);
}

// The COM name from the device's own registry key.
std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::vector<wchar_t> buffer(256, L'\0');
    DWORD size = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    DWORD type = 0;
    LONG rc = ::RegQueryValueExW(key, L"PortName", nullptr, &type,
                                 reinterpret_cast<BYTE*>(buffer.data()), &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) {
        return {};
    }
    return narrow_until_nul(buffer);
}

void add_devices(const GUID& guid, DWORD flags, std::vector<PortRecord>& records) {
    HDEVINFO set = ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        WindowsPortStrings strings;
        strings.port_name = port_name(set, device);
        // The Ports class holds printer ports too.
        if (strings.port_name.empty() || strings.port_name.starts_with("LPT")) {
            continue;
        }
        strings.friendly_name = device_property(set, device, SPDRP_FRIENDLYNAME);
        strings.device_description = device_property(set, device, SPDRP_DEVICEDESC);
        strings.hardware_id = device_property(set, device, SPDRP_HARDWAREID);
        strings.location_path = device_property(set, device, SPDRP_LOCATION_PATHS);
        strings.instance_id = instance_id(set, device);
        strings.parent_instance_id = parent_instance_id(device);
        // A device both in the Ports class and with the COM port interface is listed once.
        bool known = std::any_of(records.begin(), records.end(), [&](const PortRecord& r) {
            return ::lstrcmpiA(r.device.c_str(), strings.port_name.c_str()) == 0;
        });
        if (!known) {
            records.push_back(windows_port_record(strings));
        }
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

std::vector<std::string> serialcomm_names() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                        &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        std::vector<wchar_t> value_name(16384, L'\0');
        DWORD value_name_length = static_cast<DWORD>(value_name.size());
        std::vector<wchar_t> data(256, L'\0');
        DWORD data_size = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
        DWORD type = 0;
        LONG rc = ::RegEnumValueW(key, i, value_name.data(), &value_name_length, nullptr, &type,
                                  reinterpret_cast<BYTE*>(data.data()), &data_size);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc == ERROR_SUCCESS && type == REG_SZ) {
            names.push_back(narrow_until_nul(data));
        }
    }
    ::RegCloseKey(key);
    return names;
}

}  // namespace

std::vector<PortRecord> SystemPortEnumerator::ports() {
    std::vector<PortRecord> records;
    add_devices(PORTS_CLASS, DIGCF_PRESENT, records);
    add_devices(COM_PORT_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, records);
    add_unlisted_ports(records, serialcomm_names());
    return records;
}

}  // namespace updater
