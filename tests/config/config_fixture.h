// Shared by the configuration tests: a real server record with the module
// added, a scratch directory for small files, and a readable tree dump.
#ifndef TESSIL_TEST_CONFIG_FIXTURE_H
#define TESSIL_TEST_CONFIG_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "host_test.h"
#include "module/tessil.h"
#include "urlmap/urlmap.h"

class config_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool_ = host_test_pool();
        server_ = host_test_server(pool_, &tessil_module);
        config_ = get_server_config(server_);
        ASSERT_NE(config_, nullptr);
        char scratch[] = "/tmp/tessil-config-XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        dir_ = scratch;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir_);
        ap_destroy_pool(pool_);
    }

    // Writes text to dir_/relative (directories made as needed); the full path.
    std::string write_file(const std::string &relative, const std::string &text)
    {
        std::string path = dir_ + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Parses text as the contents of a file named as given in messages.
    config_node *parse_text(std::string text, const char *name = "f")
    {
        FILE *file = fmemopen(text.data(), text.size(), "r");
        config_node *root = parse_config_file(file, config_, name);
        fclose(file);
        return root;
    }

    config_node *parse_path(const std::string &path)
    {
        FILE *file = fopen(path.c_str(), "r");
        EXPECT_NE(file, nullptr) << path;
        if (!file)
            return nullptr;
        config_node *root = parse_config_file(file, config_, pool_strdup(config_, path.c_str()));
        fclose(file);
        return root;
    }

    // "host|port|prefix|suffix|exact" per pattern, oldest first; "-" for no suffix.
    std::vector<std::string> patterns() const
    {
        std::vector<std::string> out;
        for (const url_pattern *node = config_->patterns; node; node = node->next) {
            out.insert(out.begin(), std::string(node->host) + "|" + std::to_string(node->port) +
                                        "|" + node->prefix + "|" +
                                        (node->suffix ? node->suffix : "-") + "|" +
                                        std::to_string(node->is_exact));
        }
        return out;
    }

    std::string error() const { return config_->error ? config_->error : ""; }

    pool *pool_ = nullptr;
    server_rec *server_ = nullptr;
    server_config *config_ = nullptr;
    std::string dir_;

};

// name="value"(children...) for a node; siblings joined by ",".
inline std::string dump_nodes(const config_node *node)
{
    std::string out;
    for (; node; node = node->next) {
        if (!out.empty())
            out += ",";
        out += node->name;
        if (node->value)
            out += std::string("=\"") + node->value + "\"";
        if (node->first_child)
            out += "(" + dump_nodes(node->first_child) + ")";
    }
    return out;
}

#endif
