// What Windows shows about a COM port that is not there: present USB devices through SetupAPI
// and the configuration manager, each with whether it (or a function or child of it) has a COM
// port and its problem code.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// SetupAPI and the configuration manager build on the types above.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "serial/port_diagnosis.h"

namespace serial {
namespace {

std::string narrow(const std::vector<wchar_t>& text) {
    std::size_t length = 0;
    while (length < text.size() && text[length] != L'\0') {
        ++length;
    }
    if (length == 0) {
        return {};
    }
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(length),
                                            nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(length), out.data(), bytes,
                              nullptr, nullptr);
    }
    return out;
}

// The first of the device's hardware ids.
std::string hardware_id(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DWORD type = 0;
    DWORD size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type,
                                             reinterpret_cast<BYTE*>(buffer.data()), size,
                                             nullptr)) {
        return {};
    }
    return narrow(buffer);
}

bool has_port_name(DEVINST node) {
    HKEY key = nullptr;
    if (::CM_Open_DevNode_Key(node, KEY_READ, 0, RegDisposition_OpenExisting, &key,
                              CM_REGISTRY_HARDWARE) != CR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    const LONG rc = ::RegQueryValueExW(key, L"PortName", nullptr, &type, nullptr, &size);
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_SZ && size > sizeof(wchar_t);
}

// A COM port on the device itself (CP210x, CH340), on a function of a composite device, or
// on a child of the vendor's bus driver (FTDIBUS): a few levels down at most.
bool has_com_port(DEVINST node, int depth) {
    if (has_port_name(node)) {
        return true;
    }
    if (depth == 0) {
        return false;
    }
    DEVINST child = 0;
    for (CONFIGRET rc = ::CM_Get_Child(&child, node, 0); rc == CR_SUCCESS;
         rc = ::CM_Get_Sibling(&child, child, 0)) {
        if (has_com_port(child, depth - 1)) {
            return true;
        }
    }
    return false;
}

std::vector<WindowsUsbDevice> present_usb_devices() {
    std::vector<WindowsUsbDevice> devices;
    HDEVINFO set =
        ::SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return devices;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        WindowsUsbDevice found;
        found.hardware_id = hardware_id(set, device);
        found.has_com_port = has_com_port(device.DevInst, 2);
        ULONG status = 0;
        ULONG problem = 0;
        if (::CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) == CR_SUCCESS &&
            (status & DN_HAS_PROBLEM) != 0) {
            found.problem_code = problem;
        }
        devices.push_back(std::move(found));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return devices;
}

}  // namespace

// The COM name given does not tell which adapter was meant: a port is numbered when its driver
// installs.
std::string missing_port_cause(const std::string& /*port*/) {
    return windows_adapter_without_port(present_usb_devices());
}

// Windows shows which program holds a COM port to administrators' tools only.
std::string other_holders_of(const std::string& /*port*/) {
    return {};
}

}  // namespace serial
