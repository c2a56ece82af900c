// Loading a filter, and the host services it calls back.
#include "taz/filter.h"

#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "host_interface.h"
#include "taz/errors.h"
#include "taz/options.h"

namespace {

// The size is asserted first, since the lines after it index the table. An id that the table does
// not hold, here 1, gives an empty name and no exception.
TEST(FilterTest, ReadsTheFileTypeTable) {
  const std::vector<taz::FileType>& types = taz::test::filter().file_types();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].id, taz::kTypeCompress);
  EXPECT_EQ(types[0].name, "UNIX Compress");
  EXPECT_EQ(types[1].id, taz::kTypeTar);
  EXPECT_EQ(types[1].name, "Tar");
  EXPECT_EQ(taz::test::filter().file_type_name(taz::kTypeTar), "Tar");
  EXPECT_EQ(taz::test::filter().file_type_name(1), "");
}

TEST(FilterTest, MissingLibraryIsALoadErrorNamingIt) {
  try {
    taz::Filter filter("/nonexistent/libvs_taz.so");
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kLoad);
    // Only the start of the message is fixed; whatever follows it may vary.
    EXPECT_TRUE(std::string(e.what()).starts_with("/nonexistent/libvs_taz.so: cannot load filter"))
        << e.what();
  }
}

// The host library itself loads fine but exports no filter entry point.
TEST(FilterTest, LibraryWithoutEntryPointIsRefused) {
  try {
    taz::Filter filter(TAZ_HOST_LIBRARY_PATH);
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kLoad);
    EXPECT_NE(std::string(e.what()).find("no entry point VwGetRtns"), std::string::npos)
        << e.what();
  }
}

TEST(FilterTest, TwoLoadsOfTheSameFilterLiveSideBySide) {
  taz::Filter first(TAZ_FILTER_PATH);
  {
    // The second filter is destroyed at the inner brace, so the last check shows that the first
    // still answers after another load of the same file has gone.
    taz::Filter second(TAZ_FILTER_PATH);
    EXPECT_EQ(second.file_types().size(), 2u);
  }
  EXPECT_EQ(first.file_types().size(), 2u);
}

TEST(GlobalOptionTest, AnswersOnlyOptionsTheHostSet) {
  constexpr std::uint32_t kId = 0x12345;
  // Options are set through free functions, not on an object, so one left from earlier could still
  // be there.
  taz::clear_global_option(kId);
  std::uint32_t value = 7;
  std::uint32_t size = 4;
  EXPECT_NE(UTGetGlobalOption(kId, &value, &size), 0);
  // The 7 put in beforehand shows that a refused call leaves the caller's value alone.
  EXPECT_EQ(value, 7u);

  taz::set_global_option(kId, 0xCAFE);
  EXPECT_EQ(UTGetGlobalOption(kId, &value, &size), 0);
  EXPECT_EQ(value, 0xCAFEu);
  EXPECT_EQ(taz::global_option(kId), 0xCAFEu);

  // No room for the value: nothing is stored.
  value = 7;
  size = 2;
  EXPECT_NE(UTGetGlobalOption(kId, &value, &size), 0);
  EXPECT_EQ(value, 7u);

  taz::clear_global_option(kId);
  // With room for the value again, the refusal can only come from the cleared option.
  size = 4;
  EXPECT_NE(UTGetGlobalOption(kId, &value, &size), 0);
  EXPECT_FALSE(taz::global_option(kId).has_value());
}

}  // namespace
