#include "modules/compute/exact_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace xk::exact_answers_test {
namespace {

struct Answer {
  int value = 0;
};

// Cards that reach an input at once wait for the one answer made for it, and all hold that answer.
TEST(ExactAnswers, CardsThatReachAnInputAtOnceShareTheOneAnswerMadeForIt) {
  constexpr int kCards = 4;
  ExactAnswers store(kCards);
  std::atomic<int> made{0};
  std::vector<std::shared_ptr<const Answer>> held(kCards);
  std::vector<std::thread> cards;
  for (int i = 0; i < kCards; ++i) {
    cards.emplace_back([&, i] {
      held[i] = store.take<Answer>(ExactAnswerKey{1, 7, 2, 0, 64}, [&] {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the others arrive meanwhile
        return std::make_shared<const Answer>(Answer{42});
      });
    });
  }
  for (std::thread& t : cards) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& h : held) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h.get(), held[0].get());
    EXPECT_EQ(h->value, 42);
  }
}

// Each part of the key names another input: the format, the seed, the family, the fresh input and
// the order each make an answer of their own.
TEST(ExactAnswers, EachPartOfTheKeyNamesAnotherInput) {
  const ExactAnswerKey base{1, 7, 2, 0, 64};
  const struct {
    const char* part;
    ExactAnswerKey key;
  } cases[] = {
      {"kind", {2, 7, 2, 0, 64}}, {"seed", {1, 8, 2, 0, 64}}, {"family", {1, 7, 3, 0, 64}},
      {"input", {1, 7, 2, 1, 64}}, {"order", {1, 7, 2, 0, 128}},
  };
  for (const auto& c : cases) {
    ExactAnswers store(2);
    int made = 0;
    auto make = [&] { return std::make_shared<const Answer>(Answer{++made}); };
    EXPECT_EQ(store.take<Answer>(base, make)->value, 1) << c.part;
    EXPECT_EQ(store.take<Answer>(c.key, make)->value, 2) << c.part;
    EXPECT_EQ(store.take<Answer>(base, make)->value, 1) << c.part;
  }
}

// Once every card has taken an input the store lets it go (a card still holding it keeps it); a take
// after that makes it again. A make that throws gives its exception to its caller, and the next take
// makes the answer.
TEST(ExactAnswers, AnInputIsForgottenOnceEveryCardTookItAndAFailedMakeIsMadeAgain) {
  ExactAnswers store(2);
  const ExactAnswerKey key{1, 7, 2, 0, 64};
  int made = 0;
  auto make = [&] { return std::make_shared<const Answer>(Answer{++made}); };
  const auto first = store.take<Answer>(key, make);
  EXPECT_EQ(store.take<Answer>(key, make).get(), first.get());
  EXPECT_EQ(first->value, 1);
  EXPECT_EQ(store.take<Answer>(key, make)->value, 2);

  ExactAnswers failing(2);
  EXPECT_THROW(failing.take<Answer>(key, []() -> std::shared_ptr<const Answer> { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(failing.take<Answer>(key, make)->value, 3);
}

}  // namespace
}  // namespace xk::exact_answers_test
