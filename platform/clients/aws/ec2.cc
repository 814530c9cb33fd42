/*
 * Sends DescribeInstances as a form POST and turns the XML answers into instances or errors.
 * Client::DescribeInstances loops over the pages: it builds the form, posts it through the service
 * client, picks a decoder by status and hands the instances to the caller's callback. The two
 * decoders share one XML parser and need no client, so they can be run on any bytes.
 */
#include "platform/clients/aws/ec2.h"

#include <pugixml.hpp>

#include "platform/base/fmt.h"
#include "platform/http/core/url.h"

namespace aws::ec2 {

namespace {

constexpr std::string_view kVersion = "2016-11-15";

base::Result<pugi::xml_document> parse(std::string_view xml) {
  pugi::xml_document doc;
  // load_buffer works on its own copy, so the returned document does not depend on `xml` staying
  // alive.
  auto res = doc.load_buffer(xml.data(), xml.size());
  if (!res) {
    return base::Errorf("answer is not XML: %s at offset %d", res.description(), res.offset);
  }
  return doc;
}

}  // namespace

base::Result<InstancesPage> DecodeDescribeInstances(std::string_view xml) {
  auto doc = parse(xml);
  if (!doc) {
    return doc.error();
  }
  // pugixml gives a null node for a missing child, and reading through one yields empty text. That
  // is why only the root needs a test here.
  pugi::xml_node root = doc->child("DescribeInstancesResponse");
  if (!root) {
    return base::NewError("answer is not a DescribeInstancesResponse");
  }
  InstancesPage page;
  for (pugi::xml_node reservation : root.child("reservationSet").children("item")) {
    for (pugi::xml_node item : reservation.child("instancesSet").children("item")) {
      Instance instance;
      // Tested so that an absent ID stays nullopt instead of becoming an empty string.
      if (pugi::xml_node id = item.child("instanceId")) {
        instance.InstanceId = id.text().get();
      }
      instance.PrivateIpAddress = item.child("privateIpAddress").text().get();
      if (pugi::xml_node state = item.child("instanceState")) {
        instance.StateName = state.child("name").text().get();
      }
      page.Instances.push_back(std::move(instance));
    }
  }
  // Empty when the element is absent, which ends the paging loop.
  page.NextToken = root.child("nextToken").text().get();
  return page;
}

// Gives an error for any input: text that is not XML, or has no Code, falls back to the status.
// Code "A" with message "b" reads "A: b", and both forms carry the status as their code.
base::Error DecodeQueryError(int status, std::string_view xml) {
  if (auto doc = parse(xml)) {
    pugi::xml_node error = doc->child("Response").child("Errors").child("Error");
    std::string code = error.child("Code").text().get();
    if (!code.empty()) {
      return base::Errorf("%s: %s", code, error.child("Message").text().get()).WithCode(status);
    }
  }
  return base::Errorf("status code %d", status).WithCode(status);
}

base::Result<std::shared_ptr<Client>> Client::New(const std::string& region, Credentials creds,
                                                  const Environment& env,
                                                  std::function<void(std::string_view)> trace) {
  auto service = ServiceClient::New(
      ServiceConfig{.SigningName = "ec2", .EnvName = "EC2", .Region = region, .Trace = trace},
      std::move(creds), env);
  if (!service) {
    return service.error();
  }
  // The constructor is private, so std::make_shared could not call it.
  auto client = std::shared_ptr<Client>(new Client());
  client->service_ = std::move(*service);
  return client;
}

base::Status Client::DescribeInstances(
    const base::Context& ctx, const std::vector<std::string>& instanceIds,
    const std::function<bool(const std::vector<Instance>&)>& page) const {
  auto fail = [](const base::Error& err) {
    return base::Errorf("DescribeInstances: %s", err.Message()).WithCause(err);
  };
  std::string token;
  // The form is rebuilt for each page because Post takes it over, and the IDs are sent again
  // beside the token.
  while (true) {
    std::string form = base::Sprintf("Action=DescribeInstances&Version=%s", kVersion);
    for (size_t i = 0; i < instanceIds.size(); ++i) {
      // The list is numbered from 1: two IDs give "&InstanceId.1=...&InstanceId.2=...". An empty
      // list adds no such parameter.
      form += base::Sprintf("&InstanceId.%d=%s", i + 1, http::QueryEscape(instanceIds[i]));
    }
    if (!token.empty()) {
      form += "&NextToken=" + http::QueryEscape(token);
    }
    auto res =
        service_->Post(ctx, {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                       std::move(form));
    if (!res) {
      return fail(res.error());
    }
    // Decided before decoding, as an error answer has another root element and would be reported
    // as not being a DescribeInstancesResponse.
    if (res->StatusCode < 200 || res->StatusCode > 299) {
      return fail(DecodeQueryError(res->StatusCode, res->Body));
    }
    auto p = DecodeDescribeInstances(res->Body);
    if (!p) {
      return fail(p.error());
    }
    // The callback runs before the token test, so the last page is delivered too. Stopping early
    // through false counts as success.
    if (!page(p->Instances) || p->NextToken.empty()) {
      return base::Ok();
    }
    token = std::move(p->NextToken);
  }
}

}  // namespace aws::ec2
