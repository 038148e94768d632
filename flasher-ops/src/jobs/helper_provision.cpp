std::string read_failure(std::string_view cause) {
  return fmt::format("Failed to read provision file: {}", cause);
}

std::string too_large_provision(std::uint64_t size) {
  return fmt::format("it holds {} bytes, more than the limit of {} MiB", size,
                     kProvisionFileLimit >> 20);
}

// Judged by its size before a byte is read: a sparse file costs its owner no disk, but reading
// it would cost this root process its whole length in memory.
std::optional<std::string> provision_size_refusal(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error_text(errno);
  if (static_cast<std::uint64_t>(st.st_size) <= kProvisionFileLimit) return std::nullopt;
  return too_large_provision(static_cast<std::uint64_t>(st.st_size));
}

Result<std::string> take_provision_file(const HelperFolder& folder, std::string_view name) {
  auto opened = folder.open_file(name, O_RDONLY);
  if (!opened) return fail(read_failure(opened.error()));
  UniqueFd fd(*opened);
  auto refusal = provision_size_refusal(fd.get());
  std::optional<std::string> text;
  int read_err = 0;
  if (!refusal) {
    // Bounded again: the file may grow while it is read.
    text = read_fd(fd.get(), static_cast<std::size_t>(kProvisionFileLimit));
    read_err = errno;
  }

  // It holds secrets: gone as soon as it was read, whatever it holds.
  folder.remove(name);

  if (refusal) return fail(read_failure(*refusal));
  if (!text) return fail(read_failure(os_error_text(read_err)));
  if (text->size() > kProvisionFileLimit) {
    return fail(read_failure(too_large_provision(text->size())));
  }
  if (!is_valid_utf8(*text)) return fail(read_failure("stream did not contain valid UTF-8"));
  return std::move(*text);
}
