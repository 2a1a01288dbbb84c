/*
 * Carries one stored filter from whoever loads it to the code that evaluates it. An abstract
 * interface gives the identifiers and switches, a shared base holds the values, and two thin types
 * differ only in what they call the stored name. Values are set once, at construction, and the
 * encoded bytes are neither decoded nor compared with the identifiers here, so the builder must
 * keep the two in agreement.
 */
#pragma once
// Stored audience filters: an encoded EventFilter or PropertyFilter message
// with the identifiers and switches it is looked up by. Immutable.

#include <cstdint>
#include <string>

#include "platform/foundation/Value.h"

// What both kinds of stored filter answer.
class APMAudienceFilter {
  public:
    // Lets an owner delete either kind of filter through a pointer to this interface.
    virtual ~APMAudienceFilter() = default;
    virtual std::int32_t audienceID() const = 0;
    virtual std::int32_t filterID() const = 0;
    virtual bool isSessionScoped() const = 0;
    virtual bool isDynamic() const = 0;
    virtual bool isSequence() const = 0;
};

// The record both kinds keep; `name` is the event's or the property's.
class APMStoredAudienceFilter : public APMAudienceFilter {
  public:
    std::int32_t audienceID() const override { return audienceID_; }
    std::int32_t filterID() const override { return filterID_; }
    // The reference points into this object, so it must not outlive the filter.
    const Data& data() const { return data_; }
    bool isSessionScoped() const override { return sessionScoped_; }
    bool isDynamic() const override { return dynamic_; }
    bool isSequence() const override { return sequence_; }

  protected:
    // Protected, so a filter is built as one of the two kinds. The three adjacent switches are
    // plain bools; the compiler accepts them in a wrong order, so keep session, dynamic, sequence.
    APMStoredAudienceFilter(std::int32_t audienceID, std::int32_t filterID, std::string name,
                            Data data, bool sessionScoped, bool dynamic, bool sequence)
        : audienceID_(audienceID),
          filterID_(filterID),
          name_(std::move(name)),
          data_(std::move(data)),
          sessionScoped_(sessionScoped),
          dynamic_(dynamic),
          sequence_(sequence) {}
    const std::string& name() const { return name_; }

  private:
    std::int32_t audienceID_;
    std::int32_t filterID_;
    std::string name_;
    Data data_;
    bool sessionScoped_;
    bool dynamic_;
    bool sequence_;
};

class APMEventFilter : public APMStoredAudienceFilter {
  public:
    APMEventFilter(std::int32_t audienceID, std::int32_t filterID, std::string eventName, Data data,
                   bool sessionScoped, bool dynamic, bool sequence)
        : APMStoredAudienceFilter(audienceID, filterID, std::move(eventName), std::move(data),
                                  sessionScoped, dynamic, sequence) {}
    const std::string& eventName() const { return name(); }
};

class APMPropertyFilter : public APMStoredAudienceFilter {
  public:
    APMPropertyFilter(std::int32_t audienceID, std::int32_t filterID, std::string propertyName,
                      Data data, bool sessionScoped, bool dynamic, bool sequence)
        : APMStoredAudienceFilter(audienceID, filterID, std::move(propertyName), std::move(data),
                                  sessionScoped, dynamic, sequence) {}
    const std::string& propertyName() const { return name(); }
};
