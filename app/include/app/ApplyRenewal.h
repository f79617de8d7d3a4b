#pragma once

#include "app/ProposalModel.h"
#include "app/RenewalOutcome.h"
#include "app/RenewalSource.h"
#include "app/UserInterface.h"
#include "certs/CertificateSet.h"
#include "stores/PersonalStore.h"

// Carries out the ticked proposals of `model` (built from `source` and `renewed`) through
// the seam of the source's store kind (see CertificateStore) and records in `outcome`,
// cleared first, what was attempted and what was done.
//
// Card: the operations run on a worker thread behind the task list (ui.RunTasks with
// "Renew certificates"); afterwards every operation that replaced a certificate puts the
// old certificate into processedCertificates and, when the new certificate was written,
// old -> new fingerprint into renewedFingerprints. Nothing to do on the card ends without showing
// anything.
//
// Store: the ticked rows whose choice names another certificate are replaced; with none,
// "Nothing to do!" is shown and NothingToDo returned (the proposals stay open). A PKCS#12
// file gets only the first replacement (smallest old fingerprint) written into a new file
// beside it; the personal store that `openStore` opens gets all of them. A cancelled
// password prompt of the store returns Cancelled without a message.
ApplyStatus ApplyRenewal(const ProposalModel& model, const RenewalSource& source,
                         const NewCertificateMap& renewed, UserInterface& ui,
                         RenewalOutcome& outcome,
                         const PersonalStoreOpener& openStore = OpenPersonalStore);
