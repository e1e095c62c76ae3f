// ctest label: unit
#include "vexa/net/shared_ptr.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct tracked {
    explicit tracked(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    virtual ~tracked() { log_.push_back("~" + name_); }
    std::vector<std::string>& log_;
    std::string name_;
};

struct derived : tracked {
    using tracked::tracked;
    ~derived() override { log_.push_back("~derived"); }
};

TEST(shared_ptr, last_owner_deletes_once) {
    std::vector<std::string> log;
    {
        vexa::shared_ptr<tracked> a(new tracked(log, "a"));
        EXPECT_EQ(a.use_count(), 1);
        {
            // A second owner. NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
            const vexa::shared_ptr<tracked> b(a);
            vexa::shared_ptr<tracked> c(new tracked(log, "c"));
            c = b; // c's object had one owner: deleted now
            EXPECT_EQ(log, std::vector<std::string>{"~c"});
            EXPECT_EQ(a.use_count(), 3);
            EXPECT_EQ(c.get(), a.get());
            EXPECT_EQ(c->name_, "a");
            EXPECT_EQ((*b).name_, "a");
        }
        EXPECT_EQ(a.use_count(), 1);
        const vexa::shared_ptr<tracked>& self = a;
        a = self;
        EXPECT_EQ(a.use_count(), 1);
        EXPECT_EQ(log.size(), 1u);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"~c", "~a"}));
}

TEST(shared_ptr, deletes_through_the_virtual_destructor) {
    std::vector<std::string> log;
    { const vexa::shared_ptr<tracked> p(new derived(log, "base part")); }
    EXPECT_EQ(log, (std::vector<std::string>{"~derived", "~base part"}));
}

TEST(shared_ptr, empty_has_no_object) {
    const vexa::shared_ptr<tracked> p;
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(p.use_count(), 0);
}

// Assigning from a pointer that lives inside the object being released: the
// new share must be taken before the old object goes.
struct node {
    vexa::shared_ptr<node> next;
};

TEST(shared_ptr, assignment_from_inside_the_released_object) {
    vexa::shared_ptr<node> head(new node);
    head->next = vexa::shared_ptr<node>(new node);
    head->next->next = vexa::shared_ptr<node>(new node);
    head = head->next; // the old head holds the only other share of its next
    ASSERT_NE(head.get(), nullptr);
    EXPECT_EQ(head.use_count(), 1);
    ASSERT_NE(head->next.get(), nullptr);
    head = head->next;
    EXPECT_EQ(head->next.get(), nullptr);
}

} // namespace
