// Imported first by the entry script, so that its body runs before React and the screens are
// loaded: the saved-user check's round trip overlaps the rest of the start.
import { startSavedUserCheck } from "../signin/savedUserCheck";

startSavedUserCheck();
