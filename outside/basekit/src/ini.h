#pragma once
#include <filesystem>

// Makes `new_section` a copy of the key lines of `template_section`.
int iniCopySection(const std::filesystem::path& file, const char* new_section, const char* template_section);
