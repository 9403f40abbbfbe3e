// ".managed.json": docs/formats/managed_json.md.
#include "kestrix/directory/managed_directory.h"

#include <fmt/core.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "kestrix/directory/footer.h"
#include "kestrix_common/json_cursor.h"
#include "kx/debug.h"
#include "kx/log.h"
#include "kx/overloaded.h"
#include "kx/utf8.h"

namespace kestrix::directory {
namespace {

using kestrix_common::FileSlice;

constexpr const char* LOG_TARGET = "kestrix::directory::managed_directory";

// Converts an I/O error on the file at path into the IoError variant of E.
template <class E>
auto io_error_at(const std::filesystem::path& path) {
  return [&path](kx::IoError error) {
    return E(typename E::IoError{share(std::move(error)), path});
  };
}

// An error about a number is placed past the byte after it (where the
// parser stopped to find its end). The depth limit never decides a read: the
// first nested array is refused as it opens.
constexpr kestrix_common::JsonParseOptions MANAGED_JSON = {
    .number_end = kestrix_common::NumberEnd::LookAhead};

// A JSON array of strings, and nothing but whitespace after it.
kestrix_common::JsonResult<void> read_list(std::string_view text, MetaInformation& meta) {
  const kestrix_common::JsonEvents events = kestrix_common::JsonEvents::parse(text, MANAGED_JSON);
  kestrix_common::JsonCursor cursor(events);
  KX_TRY(cursor.read_array("a sequence", [&]() -> kestrix_common::JsonResult<void> {
    KX_TRY(std::string path, cursor.read_string());
    meta.managed_paths.emplace(std::move(path));
    return {};
  }));
  return cursor.expect_end();
}

kx::IoResult<void> save_managed_paths(const Directory& directory, const MetaInformation& meta) {
  KX_TRY(std::string text, write_managed_paths(meta));
  return directory.atomic_write(MANAGED_FILEPATH, text);
}

bool begins_with_point(const std::filesystem::path& path) {
  return !path.native().empty() && path.native().front() == '.';
}

}  // namespace

bool is_plain_file_name(const std::filesystem::path& path) {
  const std::string& s = path.native();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

KestrixResult<MetaInformation> read_managed_paths(std::span<const uint8_t> bytes) {
  const std::string text =
      kx::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  MetaInformation meta;
  KX_TRY(, read_list(text, meta), [](const kestrix_common::JsonReadError& e) {
    return KestrixError(DataCorruption(std::string(MANAGED_FILEPATH),
                                       "Managed file cannot be deserialized: " + e.debug() + ". "));
  });
  return meta;
}

kx::IoResult<std::string> write_managed_paths(const MetaInformation& meta) {
  for (const auto& path : meta.managed_paths) {
    if (!kx::is_valid_utf8(path.native())) {
      return kx::Err(
          kx::IoError(kx::IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"));
    }
  }
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& path : meta.managed_paths) list.push_back(path.native());
    return list.dump() + "\n";
  } catch (const std::exception& e) {
    return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData, e.what()));
  }
}

KestrixResult<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto shared = std::make_shared<SharedMeta>();
  auto read = directory->atomic_read(MANAGED_FILEPATH);
  if (read.is_ok()) {
    kx::WriterLock lock(shared->mutex);  // not shared yet, but meta is only touched locked
    KX_TRY(shared->meta, read_managed_paths(read.value()));
    for (const auto& path : shared->meta.managed_paths) {
      if (!is_plain_file_name(path)) {
        KX_WARN(LOG_TARGET,
                "{} in \".managed.json\" is not a plain file name; garbage collection will never "
                "delete it",
                kx::quote_path(path));
      }
    }
  } else {
    const OpenReadError& error = read.error();
    if (const auto* io = std::get_if<OpenReadError::IoError>(&error.kind())) {
      return kx::Err(KestrixError(OpenReadError(*io)));
    }
    if (const auto* inc = std::get_if<OpenReadError::IncompatibleIndex>(&error.kind())) {
      return kx::Err(KestrixError(inc->incompatibility));
    }
    // FileDoesNotExist: nothing is managed yet, and nothing is written now.
  }
  return ManagedDirectory(std::move(directory), std::move(shared));
}

kx::IoResult<void> ManagedDirectory::register_file_as_managed(
    const std::filesystem::path& path) const {
  if (begins_with_point(path)) return {};
  kx::WriterLock lock(meta_informations_->mutex);
  MetaInformation& meta = meta_informations_->meta;
  if (!meta.managed_paths.insert(path).second) return {};
  if (auto saved = save_managed_paths(*directory_, meta); saved.is_err()) {
    // Keep the list in memory equal to the one on disk: a path that could
    // not be saved (one that is not UTF-8, say) would otherwise make every
    // later registration fail as well.
    meta.managed_paths.erase(path);
    return kx::Err(std::move(saved).error());
  }
  // The first managed file creates ".managed.json": make its entry durable.
  if (meta.managed_paths.size() <= 1) KX_TRY(directory_->sync_directory());
  return {};
}

KestrixResult<GarbageCollectionResult> ManagedDirectory::garbage_collect(
    const std::function<LivingFiles()>& living_files) const {
  KX_INFO(LOG_TARGET, "Garbage collect");
  std::vector<std::filesystem::path> to_delete;
  {
    // Lock order: the list's read lock, then META_LOCK.
    kx::ReaderLock lock(meta_informations_->mutex);
    KX_TRY(const DirectoryLock meta_lock, acquire_lock(META_LOCK), [](LockError error) {
      KX_ERROR(LOG_TARGET, "Failed to acquire lock for GC");
      return KestrixError(std::move(error));  // LockFailure without a text
    });
    const LivingFiles living = living_files();
    for (const auto& path : meta_informations_->meta.managed_paths) {
      // Only plain names of the root: a damaged or edited list must not make
      // a commit delete anything outside the index. Never a name that begins
      // with a point either: those are never managed (lock files, the list
      // itself, temporary files), and deleting a held lock file would let a
      // second holder in. And never the meta file, without which the index
      // is lost.
      if (!is_plain_file_name(path) || begins_with_point(path) || path == META_FILEPATH) {
        continue;
      }
      if (living.count(path) == 0) to_delete.push_back(path);
    }
  }

  GarbageCollectionResult result;
  for (const auto& path : to_delete) {
    auto deleted = delete_file(path);
    if (deleted.is_ok()) {
      KX_INFO(LOG_TARGET, "Deleted {}", kx::quote_path(path));
      result.deleted_files.push_back(path);
    } else if (std::holds_alternative<DeleteError::FileDoesNotExist>(deleted.error().kind())) {
      result.deleted_files.push_back(path);
    } else {
      KX_ERROR(LOG_TARGET, "Failed to delete {}", kx::quote_path(path));
      result.failed_to_delete_files.push_back(path);
    }
  }

  if (!result.deleted_files.empty()) {
    kx::WriterLock lock(meta_informations_->mutex);
    for (const auto& path : result.deleted_files) {
      meta_informations_->meta.managed_paths.erase(path);
    }
    KX_TRY(directory_->sync_directory());
    KX_TRY(save_managed_paths(*directory_, meta_informations_->meta));
  }
  return result;
}

KestrixResult<void> ManagedDirectory::verify_checksum(const std::filesystem::path& path) const {
  KX_TRY(FileSlice file, directory_->open_read(path));
  KX_TRY(auto extracted, Footer::extract(file), io_error_at<OpenReadError>(path));
  const auto& [footer, body] = extracted;
  KX_TRY(const uint32_t crc, body_crc(body), io_error_at<OpenReadError>(path));
  if (crc != footer.crc) {
    return kx::Err(DataCorruption(
        path,
        fmt::format("checksum mismatch: the footer holds {}, the body gives {}", footer.crc, crc)));
  }
  return {};
}

std::set<std::filesystem::path> ManagedDirectory::managed_paths() const {
  kx::ReaderLock lock(meta_informations_->mutex);
  return meta_informations_->meta.managed_paths;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::unique_ptr<Directory>(
      new ManagedDirectory(directory_->box_clone(), meta_informations_));
}

std::string ManagedDirectory::debug() const {
  std::string paths = "{";
  {
    kx::ReaderLock lock(meta_informations_->mutex);
    bool first = true;
    for (const auto& path : meta_informations_->meta.managed_paths) {
      if (!first) paths += ", ";
      paths += kx::quote_path(path);
      first = false;
    }
  }
  paths += "}";
  return kx::DebugStruct("ManagedDirectory")
      .raw_field("directory", directory_->debug())
      .raw_field("meta_informations",
                 kx::DebugStruct("MetaInformation").raw_field("managed_paths", paths).finish())
      .finish();
}

kx::Result<FileHandlePtr, OpenReadError> ManagedDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  KX_TRY(FileSlice body, open_read(path));
  return FileHandlePtr(std::make_shared<const FileSlice>(std::move(body)));
}

kx::Result<FileSlice, OpenReadError> ManagedDirectory::open_read(
    const std::filesystem::path& path) const {
  KX_TRY(FileSlice file, directory_->open_read(path));
  KX_TRY(auto extracted, Footer::extract(file), io_error_at<OpenReadError>(path));
  auto& [footer, body] = extracted;
  KX_TRY(, footer.check_compatibility(), [](Incompatibility incompatibility) {
    return OpenReadError::IncompatibleIndex{std::move(incompatibility)};
  });
  return std::move(body);
}

kx::Result<void, DeleteError> ManagedDirectory::delete_file(
    const std::filesystem::path& path) const {
  return directory_->delete_file(path);
}

kx::Result<bool, OpenReadError> ManagedDirectory::exists(const std::filesystem::path& path) const {
  return directory_->exists(path);
}

kx::Result<WritePtr, OpenWriteError> ManagedDirectory::open_write(
    const std::filesystem::path& path) const {
  KX_TRY(, register_file_as_managed(path), io_error_at<OpenWriteError>(path));
  KX_TRY(WritePtr inner, directory_->open_write(path));
  auto proxy = std::make_unique<FooterProxy>(std::move(inner).into_inner());
  return WritePtr(std::move(proxy));
}

kx::Result<std::vector<uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    const std::filesystem::path& path) const {
  return directory_->atomic_read(path);
}

kx::IoResult<void> ManagedDirectory::atomic_write(const std::filesystem::path& path,
                                                  std::span<const uint8_t> data) const {
  KX_TRY(register_file_as_managed(path));
  return directory_->atomic_write(path, data);
}

kx::IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

kx::Result<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  return directory_->acquire_lock(lock);
}

KestrixResult<WatchHandle> ManagedDirectory::watch(WatchCallback callback) const {
  return directory_->watch(std::move(callback));
}

}  // namespace kestrix::directory
