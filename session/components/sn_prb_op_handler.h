#pragma once
// With PARSEC the user's Prober leaves its file operations to the session,
// which runs under the session's label and can act under each file's own:
// on every new Prober connection the handler registers for three of them and
// serves them. It quarantines a file (the entry record written next to the
// file moved in), lists the label sub-directories of quarantine directories
// that the session's label may use, and rewrites an entry record. Every
// request is answered exactly once, with the request's serial; a file or
// label failure becomes an error answer with its result code.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "sn_libparsec.h"
#include "sn_pdp_label_guard.h"
#include "sn_prb_connector.h"
#include "sn_quarantine.h"

class sn_prb_provider_t;

class sn_prb_op_handler_t : public std::enable_shared_from_this<sn_prb_op_handler_t>,
                            public sn_prb_connector_t::handlers_delegate_t {
public:
    // `own_label` is the session process's label, owned by the caller.
    static std::shared_ptr<sn_prb_op_handler_t> create(sn_prb_provider_t& provider, const sn_libparsec_t& parsec,
                                                       const PDP_LABEL_T* own_label);

    void handlers_registered(nv::Error error) override;
    void handle_quarantine_request_received(uint32_t serial, nv::QEntry entry) override;
    void handle_discovery_request_received(uint32_t serial, std::vector<std::string> site,
                                           std::vector<std::string> qpath) override;
    void handle_update_qentry_request_received(uint32_t serial, nv::QEntry entry) override;

private:
    sn_prb_op_handler_t(sn_prb_provider_t& provider, const sn_libparsec_t& parsec, const PDP_LABEL_T* own_label);

    void connection_changed(const boost::system::error_code& ec, const std::shared_ptr<sn_prb_connector_t>& fresh);
    void register_handlers();

    nv::QEntry quarantine_file(nv::QEntry entry) const;
    std::vector<std::string> label_subdirs(const std::vector<std::string>& qpath) const;
    void rewrite_record(nv::QEntry entry) const;
    // The label of `path`, owned; throws "pdp_get_path" when it has none.
    sn_label_ptr_t label_of(const boost::filesystem::path& path) const;
    // The process under `label` for the guard's scope, when its own label
    // has integrity level 0.
    sn_pdp_label_guard_t switch_to(const PDP_LABEL_T* label) const;
    // Whether the label sub-directory `dir` named `name` may be offered.
    bool offered(const boost::filesystem::path& dir, const std::string& name) const;

    sn_prb_provider_t& provider;
    const sn_libparsec_t& parsec;
    const PDP_LABEL_T* const own_label;
    const sn_quarantine_t quarantine;
    boost::signals2::scoped_connection provider_connection;
    std::shared_ptr<sn_prb_connector_t> connector;
};
