// The class tables: sound as loaded, and in agreement with the typed classes.
#include "xml/KZMessages.h"

#include <gtest/gtest.h>

TEST(KZRegistry, TablesLoadWithoutProblems) {
    for (const std::string& problem : KZRegistry::tableProblems()) ADD_FAILURE() << problem;
    EXPECT_GT(KZRegistry::all().size(), 150u);
}
