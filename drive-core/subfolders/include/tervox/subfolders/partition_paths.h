#pragma once
// Folder tests of subfolder partitions. A partition hands every path at or
// under one folder of a parent job to a child job.
//
// What a partition leaves out of its parent is exactly the folder the child
// job walks: Linux names are case-sensitive, so "photos" beside a partition
// "Photos" is another folder and stays with the parent (partition_holds,
// path_in_partitions). Checks that compare job paths with each other fold
// case by the full Unicode lower-casing of tervox::fold_case (path_at_or_under,
// job_path_in_partitions); the index store registers both kinds of test as
// SQL functions, so memory and SQL always agree.
//
// "At or under" a folder: the path equals the folder, or begins with it
// followed by '/'. "Strictly under": the second alternative alone.

#include <span>
#include <string>
#include <string_view>

namespace tervox::subfolders {

// Both texts are folded by the caller.
bool folded_at_or_under(std::string_view folded_path, std::string_view folded_folder);
bool folded_strictly_under(std::string_view folded_path, std::string_view folded_folder);

bool path_at_or_under(std::string_view path, std::string_view folder);
bool path_strictly_under(std::string_view path, std::string_view folder);

// Exact tests, names compared byte for byte.
bool partition_holds(std::string_view path, std::string_view folder);
bool partition_strictly_holds(std::string_view path, std::string_view folder);

// True when `relative_path` lies at or under one of `partitions`, compared
// exactly; an empty list answers false.
bool path_in_partitions(std::span<const std::string> partitions, std::string_view relative_path);

// The same test without regard to case, for a job's folder path (already
// folded by the caller) against another job's partitions.
bool job_path_in_partitions(std::span<const std::string> partitions, std::string_view folded_path);

// The comparison key of a job's local folder (same as normalize_path_key).
std::string normalize_job_path(std::string_view path);

}  // namespace tervox::subfolders
