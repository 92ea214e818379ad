// Shared by the configuration tests: the URL mapping fixture's server record
// and pattern dump, plus a scratch directory for small files and a tree dump.
#ifndef TESSIL_TEST_CONFIG_FIXTURE_H
#define TESSIL_TEST_CONFIG_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../urlmap/urlmap_fixture.h"
#include "config/config.h"

class config_fixture : public urlmap_fixture {
  protected:
    void SetUp() override {
        urlmap_fixture::SetUp();
        if (HasFatalFailure()) return;
        char scratch[] = "/tmp/tessil-config-XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        dir_ = scratch;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        urlmap_fixture::TearDown();
    }

    // Writes text to dir_/relative (directories made as needed); the full path.
    std::string write_file(const std::string &relative, const std::string &text) {
        std::string path = dir_ + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Parses text as the contents of a file named as given in messages.
    config_node *parse_text(std::string text, const char *name = "f") {
        FILE *file = fmemopen(text.data(), text.size(), "r");
        config_node *root = parse_config_file(file, config_, name);
        fclose(file);
        return root;
    }

    config_node *parse_path(const std::string &path) {
        FILE *file = fopen(path.c_str(), "r");
        EXPECT_NE(file, nullptr) << path;
        if (!file) return nullptr;
        config_node *root = parse_config_file(file, config_, pool_strdup(config_, path.c_str()));
        fclose(file);
        return root;
    }

    std::string error() const { return config_->error ? config_->error : ""; }

    std::string dir_;
};

// name="value"(children...) for a node; siblings joined by ",".
inline std::string dump_nodes(const config_node *node) {
    std::string out;
    for (; node; node = node->next) {
        if (!out.empty()) out += ",";
        out += node->name;
        if (node->value) out += std::string("=\"") + node->value + "\"";
        if (node->first_child) out += "(" + dump_nodes(node->first_child) + ")";
    }
    return out;
}

#endif
