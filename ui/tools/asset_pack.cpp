// Packs the page build into the executable: every file Brotli-compressed, embedded with .incbin
// and listed in a table sorted by key.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An empty file makes the stream insertion set failbit, but str() still returns the text gathered
// so far, here an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Rewrites a file only when its content changes, so that unchanged pages rebuild nothing.
void write_if_changed(const fs::path& path, const std::string& content) {
  if (fs::exists(path) && read_file(path) == content) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open leaves the stream in a failed state too, so this check covers both opening and
  // writing. Exit code 1 stops the build.
  if (!out) {
    std::cerr << "asset_pack: cannot write " << path << "\n";
    std::exit(1);
  }
}

std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // Brotli returns 0 when its bound does not fit in size_t, so a guess with some headroom replaces
  // it.
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "asset_pack: compression failed\n";
    std::exit(1);
  }
  // The encoder took size as the capacity and set it to the bytes produced. Trimming matters
  // because packed.size() becomes the length in the table.
  out.resize(size);
  return out;
}

// Quotes text as a C++ literal, escaping quotes and backslashes: a"b becomes "a\"b".
std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: asset_pack DIST_DIR OUT_DIR WINDOW_ICON_RGBA\n";
    return 2;
  }
  // The icon path goes into an .incbin line, so it must not depend on the assembler's working
  // folder.
  fs::path dist = argv[1], out = argv[2], icon = fs::absolute(argv[3]);
  fs::create_directories(out / "packed");

  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // The key is the path below dist with a leading slash and forward slashes: DIST_DIR/img/a.png
    // becomes /img/a.png.
    files.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), entry.path());
  }
  // Directory iteration has no fixed order. Sorting gives the table its key order and makes each
  // file's number repeatable for the same set of names.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::cerr << "asset_pack: " << dist << " holds no files\n";
    return 1;
  }

  std::string asm_text = "  .section .rodata.vexmora_page_assets,\"a\"\n";
  std::string table;
  std::string externs;
  // The index ties the outputs together: file 3 is packed/3.br, symbol vexmora_page_asset_3 and
  // the fourth table row.
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string packed = compress(read_file(files[i].second));
    fs::path br = fs::absolute(out / "packed" / (std::to_string(i) + ".br"));
    write_if_changed(br, packed);
    std::string sym = "vexmora_page_asset_" + std::to_string(i);
    asm_text +=
        "  .globl " + sym + "\n  .balign 16\n" + sym + ":\n  .incbin \"" + br.string() + "\"\n";
    externs += "extern \"C\" const unsigned char " + sym + "[];\n";
    table += "    {" + cpp_string(files[i].first) + ", " + sym + ", " +
             std::to_string(packed.size()) + "},\n";
  }
  asm_text +=
      "  .globl vexmora_window_icon_rgba\n  .balign 16\nvexmora_window_icon_rgba:\n  .incbin \"" +
      icon.string() + "\"\n";
  // Tells the linker that this object needs no executable stack; hand-written assembly has no such
  // note by default.
  asm_text += "  .section .note.GNU-stack,\"\",@progbits\n";

  // The declarations come before the table that uses them, and extern "C" keeps their names equal
  // to the assembly labels.
  std::string cpp =
      "#include \"vexmora/ui/page_assets.hpp\"\n\n" + externs +
      "extern \"C\" const unsigned char vexmora_window_icon_rgba[];\n\n"
      "namespace vexmora::ui {\n\nnamespace {\nconstexpr desktop::AssetEntry kEntries[] = {\n" +
      table +
      "};\n}  // namespace\n\n"
      "std::span<const desktop::AssetEntry> page_asset_entries() { return kEntries; }\n\n"
      "std::span<const unsigned char> window_icon_rgba() {\n"
      "  return {vexmora_window_icon_rgba, " +
      std::to_string(fs::file_size(icon)) +
      "};\n}\n\n"
      "}  // namespace vexmora::ui\n";
  // Always rewritten: the object must follow the packed files even when the listing is unchanged.
  {
    std::ofstream s(out / "page_assets.S", std::ios::trunc);
    s << asm_text;
  }
  write_if_changed(out / "page_assets_table.cpp", cpp);
  std::cout << "asset_pack: " << files.size() << " page files\n";
  return 0;
}
