// The shared library's export table, read from the built file's bytes: the
// DLL's export directory (PE) or the .so's dynamic symbol table (ELF). This
// needs no binutils, so it runs the same natively and under wine; the
// "exports" test beside it reads the same tables with objdump and nm.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/helper_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The five functions and the ordinals that callers importing by ordinal use.
// Ordinal 5 stays empty: an earlier revision exported CloseQueue there, and a
// caller built against it must find nothing rather than another function.
const std::map<std::string, unsigned> kExpected = {
    {"OpenQueue", 1}, {"Enqueue", 2}, {"Dequeue", 3}, {"CloseQueue", 4}, {"QueueLastError", 6}};

std::string LibraryPath() { return quorvel::test::BuildMachinePath(QUORVEL_SHARED_LIBRARY); }

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Little-endian fields at an offset; a read past the end throws out of the
// test as a failure rather than reading garbage.
std::uint64_t Field(const Bytes& bytes, std::uint64_t offset, int size) {
  if (offset + static_cast<std::uint64_t>(size) > bytes.size()) {
    throw std::out_of_range("field past the end of the file");
  }
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}

std::string NameAt(const Bytes& bytes, std::uint64_t offset) {
  std::string name;
  while (offset < bytes.size() && bytes[offset] != 0) name += static_cast<char>(bytes[offset++]);
  return name;
}

struct PeExports {
  unsigned machine = 0;
  unsigned base = 0;
  unsigned functions = 0;                // entries in the address table
  std::vector<std::uint64_t> addresses;  // the table itself, by ordinal - base
  std::map<std::string, unsigned> ordinals;
};

PeExports ReadPeExports(const Bytes& dll) {
  PeExports result;
  const std::uint64_t pe = Field(dll, 0x3C, 4);
  if (Field(dll, pe, 4) != 0x00004550) throw std::runtime_error("no PE signature");
  result.machine = static_cast<unsigned>(Field(dll, pe + 4, 2));
  const std::uint64_t sections = Field(dll, pe + 6, 2);
  const std::uint64_t optional = pe + 24;
  const std::uint64_t optional_size = Field(dll, pe + 20, 2);
  const bool plus = Field(dll, optional, 2) == 0x20B;
  const std::uint64_t export_rva = Field(dll, optional + (plus ? 112 : 96), 4);

  const std::uint64_t table = optional + optional_size;
  auto offset_of = [&](std::uint64_t rva) -> std::uint64_t {
    for (std::uint64_t i = 0; i < sections; ++i) {
      const std::uint64_t header = table + i * 40;
      const std::uint64_t start = Field(dll, header + 12, 4);
      const std::uint64_t size = Field(dll, header + 16, 4);
      if (rva >= start && rva < start + size) return rva - start + Field(dll, header + 20, 4);
    }
    throw std::runtime_error("an address outside every section");
  };

  const std::uint64_t directory = offset_of(export_rva);
  result.base = static_cast<unsigned>(Field(dll, directory + 16, 4));
  result.functions = static_cast<unsigned>(Field(dll, directory + 20, 4));
  const std::uint64_t address_table = offset_of(Field(dll, directory + 28, 4));
  for (unsigned i = 0; i < result.functions; ++i) {
    result.addresses.push_back(Field(dll, address_table + i * 4, 4));
  }
  const std::uint64_t names = Field(dll, directory + 24, 4);
  const std::uint64_t name_table = offset_of(Field(dll, directory + 32, 4));
  const std::uint64_t ordinal_table = offset_of(Field(dll, directory + 36, 4));
  for (std::uint64_t i = 0; i < names; ++i) {
    const std::string name = NameAt(dll, offset_of(Field(dll, name_table + i * 4, 4)));
    result.ordinals[name] =
        result.base + static_cast<unsigned>(Field(dll, ordinal_table + i * 2, 2));
  }
  return result;
}

struct ElfSymbol {
  std::string name;
  unsigned type;  // 2 is a function
};

// The defined global and weak symbols of a 64-bit ELF file's dynamic
// symbol table: what a program linking the library can reach.
std::vector<ElfSymbol> ReadElfExports(const Bytes& so) {
  if (so.size() < 64 || std::memcmp(so.data(),
                                    "\x7f"
                                    "ELF",
                                    4) != 0) {
    throw std::runtime_error("no ELF signature");
  }
  if (so[4] != 2) throw std::runtime_error("not a 64-bit ELF file");
  const std::uint64_t section_table = Field(so, 0x28, 8);
  const std::uint64_t entry_size = Field(so, 0x3A, 2);
  const std::uint64_t count = Field(so, 0x3C, 2);
  std::vector<ElfSymbol> symbols;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t header = section_table + i * entry_size;
    if (Field(so, header + 4, 4) != 11) continue;  // SHT_DYNSYM
    const std::uint64_t offset = Field(so, header + 0x18, 8);
    const std::uint64_t size = Field(so, header + 0x20, 8);
    const std::uint64_t strings_header = section_table + Field(so, header + 0x28, 4) * entry_size;
    const std::uint64_t strings = Field(so, strings_header + 0x18, 8);
    for (std::uint64_t symbol = offset; symbol + 24 <= offset + size; symbol += 24) {
      const unsigned info = static_cast<unsigned>(Field(so, symbol + 4, 1));
      const unsigned binding = info >> 4;
      const bool defined = Field(so, symbol + 6, 2) != 0;
      if (!defined || (binding != 1 && binding != 2)) continue;
      symbols.push_back({NameAt(so, strings + Field(so, symbol, 4)), info & 0xF});
    }
  }
  return symbols;
}

// One test for both formats, chosen by the file's signature, so that each
// build checks the library it made.
TEST(Exports, LibraryExportsExactlyTheFiveFunctions) {
  const Bytes library = ReadAll(LibraryPath());
  ASSERT_GE(library.size(), 64u) << LibraryPath();
  if (library[0] == 'M' && library[1] == 'Z') {
    const PeExports exports = ReadPeExports(library);
    EXPECT_EQ(exports.machine, sizeof(void*) == 4 ? 0x14Cu : 0x8664u);
    EXPECT_EQ(exports.base, 1u);
    // Six entries in the address table, the fifth empty: nothing exported by
    // ordinal only, and nothing at CloseQueue's old ordinal.
    ASSERT_EQ(exports.functions, 6u);
    EXPECT_EQ(exports.addresses[4], 0u);
    for (unsigned i : {0u, 1u, 2u, 3u, 5u})
      EXPECT_NE(exports.addresses[i], 0u) << "ordinal " << i + 1;
    // Undecorated names, also on i686 where the symbols are OpenQueue@8 etc.
    EXPECT_EQ(exports.ordinals, kExpected);
  } else {
    std::map<std::string, unsigned> functions;
    for (const ElfSymbol& symbol : ReadElfExports(library)) {
      EXPECT_EQ(symbol.type, 2u) << symbol.name << " is exported but is no function";
      functions[symbol.name] = kExpected.count(symbol.name) ? kExpected.at(symbol.name) : 0;
    }
    // ELF has no ordinals; the map compares the names.
    EXPECT_EQ(functions, kExpected);
  }
}

}  // namespace
