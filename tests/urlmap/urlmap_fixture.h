// A real server record with the module added, and a readable dump of its
// pattern list, shared by the URL mapping tests.
#ifndef TESSIL_TEST_URLMAP_FIXTURE_H
#define TESSIL_TEST_URLMAP_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ap13/ap13.h"
#include "host_test.h"
#include "urlmap/urlmap.h"

class urlmap_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        pool_ = host_test_pool();
        server_ = host_test_server(pool_, &tessil_module);
        config_ = get_server_config(server_);
        ASSERT_NE(config_, nullptr);
    }
    void TearDown() override { ap_destroy_pool(pool_); }

    // "host|port|prefix|suffix|exact" per node, oldest first; suffix "-" when absent.
    std::vector<std::string> patterns() const {
        std::vector<std::string> out;
        for (const url_pattern *node = config_->patterns; node; node = node->next) {
            out.insert(out.begin(), std::string(node->host) + "|" + std::to_string(node->port) + "|" +
                                        node->prefix + "|" + (node->suffix ? node->suffix : "-") + "|" +
                                        std::to_string(node->is_exact));
        }
        return out;
    }

    pool *pool_ = nullptr;
    server_rec *server_ = nullptr;
    server_config *config_ = nullptr;
};

#endif
