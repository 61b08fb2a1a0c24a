#include "common/ids.h"
#include "common/libvk.h"
#include "fs_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

// It still fits in 32 unsigned bits, but printed as a signed int it would come out as -294967297.
constexpr long unknown_id = 3999999999L; // above 2^31, in no account file

// The accounts the lookups see; a user and a group of different numbers,
// so that a user looked up as a group (or the reverse) shows.
constexpr char test_passwd[] = "root:x:0:0:root:/root:/bin/sh\n"
			       "alice:x:1234:4321::/:/bin/sh\n";
constexpr char test_group[] = "root:x:0:\n"
			      "staff:x:4321:\n";

struct IdsDatabase : ::testing::Test {
	std::optional<private_accounts> accounts;
	void SetUp() override
	{
		VK_NEEDS_ROOT_FOR_ACCOUNTS();
		accounts.emplace(test_passwd, test_group);
	}
};

TEST(Ids, GetugBySize)
{
	char buf[16];
	EXPECT_EQ(my_getug(buf, "alice", 7, 16, 'u'), buf);
	EXPECT_STREQ(buf, "alice");
	// Size 9 counts the terminating zero, so eight characters are kept.
	EXPECT_EQ(my_getug(buf, "averyverylongname", 7, 9, 'u'), buf);
	EXPECT_STREQ(buf, "averyver");
	EXPECT_EQ(my_getug(buf, nullptr, 500, 16, 'u'), nullptr);
	EXPECT_STREQ(buf, "500");

	strcpy(buf, "untouched");
	static const char name[] = "bob";
	EXPECT_EQ(my_getug(buf, name, 7, 0, 'g'), name);
	EXPECT_EQ(my_getug(buf, nullptr, 7, 0, 'g'), nullptr);
	EXPECT_EQ(my_getug(buf, name, 7, -1, 'g'), name);
	EXPECT_STREQ(buf, "untouched");
}

TEST(Ids, GetugNeverWritesPastTheBuffer)
{
	char buf[12];
	memset(buf, 'x', sizeof buf);
	// Eight digits fill buf[0] to buf[7] and the zero goes in buf[8], so buf[9] must keep its
	// filler.
	EXPECT_EQ(my_getug(buf, nullptr, unknown_id, 9, 'u'), nullptr);
	EXPECT_STREQ(buf, "39999999");
	EXPECT_EQ(buf[9], 'x');
}

TEST(IdsDeathTest, GetugUnknownWithNegativeSizeDies)
{
	vk_applet_name = "ls";
	EXPECT_EXIT(my_getug(nullptr, nullptr, 500, -1, 'u'), ::testing::ExitedWithCode(1),
	            "^ls: unknown uid 500\n$");
	VK_NEEDS_ROOT_FOR_ACCOUNTS();
	private_accounts accounts(test_passwd, test_group);
	EXPECT_EXIT(my_getgrgid(nullptr, unknown_id, -1), ::testing::ExitedWithCode(1),
	            "^ls: unknown gid 3999999999\n$");
}

TEST_F(IdsDatabase, NamesAndNumbers)
{
	char buf[16];
	EXPECT_EQ(my_getpwuid(buf, 0, sizeof buf), buf);
	EXPECT_STREQ(buf, "root");
	EXPECT_EQ(my_getgrgid(buf, 0, sizeof buf), buf);
	EXPECT_STREQ(buf, "root");
	EXPECT_STREQ(my_getpwuid(nullptr, 0, 0), "root");
	EXPECT_STREQ(my_getpwuid(buf, 1234, sizeof buf), "alice");
	EXPECT_STREQ(my_getgrgid(buf, 4321, sizeof buf), "staff");
	EXPECT_EQ(my_getgrgid(buf, 1234, sizeof buf), nullptr);
	EXPECT_STREQ(buf, "1234");
	EXPECT_EQ(my_getpwuid(buf, 4321, sizeof buf), nullptr);
	EXPECT_STREQ(buf, "4321");
	// The same answers from the cache, for known and unknown ids alike.
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(my_getpwuid(buf, unknown_id, sizeof buf), nullptr);
		EXPECT_STREQ(buf, "3999999999");
		EXPECT_EQ(my_getgrgid(buf, unknown_id, sizeof buf), nullptr);
		EXPECT_STREQ(buf, "3999999999");
		EXPECT_STREQ(my_getpwuid(buf, 0, sizeof buf), "root");
	}
}

TEST_F(IdsDatabase, ManyIdsKeepTheirNames)
{
	// Enough distinct ids to grow the cache several times.
	char buf[16];
	EXPECT_STREQ(my_getpwuid(buf, 1234, sizeof buf), "alice");
	for (long id = 100000; id < 100300; id++) {
		EXPECT_EQ(my_getpwuid(buf, id, sizeof buf), nullptr);
		ASSERT_EQ(std::string(buf), std::to_string(id));
	}
	EXPECT_STREQ(my_getpwuid(buf, 0, sizeof buf), "root");
	EXPECT_STREQ(my_getpwuid(buf, 1234, sizeof buf), "alice");
	for (long id = 100000; id < 100300; id += 7)
		EXPECT_EQ(my_getpwuid(nullptr, id, 0), nullptr);
}

} // namespace
