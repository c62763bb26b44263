// Document fixtures written by the tests themselves: ZIP-based office files
// and the PDF helper of this build tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include <gtest/gtest.h>

#include "library/commands.h"
#include "library/lib.h"
#include "library/pdf.h"
#include "support/app_env.h"

namespace fixtures {

struct Entry {
  std::string name;
  std::string content;
  bool encrypt = false;
  bool stored = false; // kept uncompressed, for big entries written quickly
};

// Writes a ZIP archive with deflated (or stored) entries; an encrypted entry
// uses AES.
inline void write_zip(const std::filesystem::path& file, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const Entry& e : entries) {
    zip_source_t* source = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
    zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_OVERWRITE);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    if (e.stored &&
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
      throw std::runtime_error("zip_set_file_compression failed");
    if (e.encrypt && zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index),
                                             ZIP_EM_AES_256, "secret") != 0)
      throw std::runtime_error("zip encryption is not available");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string docx_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

inline std::string odt_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
         R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>)" +
         body + "</office:text></office:body></office:document-content>";
}

// Points the PDF reader at the helper built in this tree.
inline void use_built_pdf_helper() {
  const char* bin = std::getenv("CORVANTHIS_TEST_BIN_DIR");
  std::filesystem::path dir = bin ? bin : ".";
  library::extract::pdf::set_helper(dir / "src/shell" / library::extract::pdf::kHelperName);
}

// The library's commands over a test application with its own core.
class LibraryEnv : public ::testing::Test {
protected:
  LibraryEnv() {
    use_built_pdf_helper();
    env.app.library = std::make_shared<library::Core>();
    library::register_commands(env.dispatcher);
  }
  ~LibraryEnv() override { env.dispatcher.wait_idle(); }

  types::Json ok(const std::string& name, types::Json args = {}) {
    auto r = env.call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : types::Json();
  }
  std::string error(const std::string& name, types::Json args = {}) {
    auto r = env.call(name, std::move(args));
    EXPECT_FALSE(r) << name;
    return r ? std::string() : r.error();
  }

  support::AppEnv env;
};

} // namespace fixtures
