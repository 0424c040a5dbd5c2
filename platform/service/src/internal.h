#pragma once
// What the parts of the service library share.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/service.h"

namespace kvt::service::detail {

// A program name becomes file names: one plain name, nothing that leaves
// the run folder. 123 otherwise.
err::Code CheckName(std::string_view name);

// $KVT_ROOT/run/NAME + ending, after CheckName.
std::filesystem::path RunFile(std::string_view name, std::string_view ending);

// The pipe name of a program's control socket.
std::string ControlPipeName(std::string_view program);

// One line to `log`, or to standard error when it is empty. Never a format.
void WriteLog(const LogFn& log, std::string_view line);

}  // namespace kvt::service::detail
