#pragma once
// Folder tests of subfolder partitions. A partition hands every path at or
// under one folder of a parent job to a child job. Folders compare without
// regard to case by the full Unicode lower-casing of tervox::fold_case; the
// index store registers the same tests as SQL functions, so memory and SQL
// always agree ("Фото" and "фото" are one folder in both).
//
// "At or under" a folder: the folded path equals the folded folder, or begins
// with it followed by '/'. "Strictly under": the second alternative alone.

#include <span>
#include <string>
#include <string_view>

namespace tervox::subfolders {

// Both texts are folded by the caller.
bool folded_at_or_under(std::string_view folded_path, std::string_view folded_folder);
bool folded_strictly_under(std::string_view folded_path, std::string_view folded_folder);

bool path_at_or_under(std::string_view path, std::string_view folder);
bool path_strictly_under(std::string_view path, std::string_view folder);

// True when `relative_path` lies at or under one of `partitions`; an empty
// list answers false.
bool path_in_partitions(std::span<const std::string> partitions, std::string_view relative_path);

// The comparison key of a job's local folder (same as normalize_path_key).
std::string normalize_job_path(std::string_view path);

}  // namespace tervox::subfolders
