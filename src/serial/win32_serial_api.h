#pragma once
// The Win32 calls a COM port makes, gathered in one table. The port never calls Windows
// directly, so that a test can hand in a table of fakes that record what the port asked the
// driver to do (line changes, speeds, reads) without a device.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace serial {

struct Win32SerialApi {
    decltype(&::CreateFileW) create_file = &::CreateFileW;
    decltype(&::CloseHandle) close_handle = &::CloseHandle;
    decltype(&::SetupComm) setup_comm = &::SetupComm;
    decltype(&::GetCommState) get_comm_state = &::GetCommState;
    decltype(&::SetCommState) set_comm_state = &::SetCommState;
    decltype(&::SetCommTimeouts) set_comm_timeouts = &::SetCommTimeouts;
    decltype(&::EscapeCommFunction) escape_comm_function = &::EscapeCommFunction;
    decltype(&::ClearCommError) clear_comm_error = &::ClearCommError;
    decltype(&::PurgeComm) purge_comm = &::PurgeComm;
    decltype(&::FlushFileBuffers) flush_file_buffers = &::FlushFileBuffers;
    decltype(&::ReadFile) read_file = &::ReadFile;
    decltype(&::WriteFile) write_file = &::WriteFile;
    decltype(&::GetOverlappedResult) get_overlapped_result = &::GetOverlappedResult;
    decltype(&::CancelIoEx) cancel_io = &::CancelIoEx;
    decltype(&::WaitForSingleObject) wait_for_single_object = &::WaitForSingleObject;
    decltype(&::CreateEventW) create_event = &::CreateEventW;
    decltype(&::ResetEvent) reset_event = &::ResetEvent;
};

// The real calls.
const Win32SerialApi& system_serial_api();

}  // namespace serial
